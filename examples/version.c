/*
 * talvo-version: open the J2534 device on a CAN interface, print its version
 * strings, close it. Every call's status is printed with its name and number,
 * and the last-error text after it.
 *
 * Usage: talvo-version [-d] [interface]   (default vcan0; -d: the first CAN interface)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "j2534.h"

static const char *const status_names[] = {
	"STATUS_NOERROR", "ERR_NOT_SUPPORTED", "ERR_INVALID_CHANNEL_ID",
	"ERR_INVALID_PROTOCOL_ID", "ERR_NULL_PARAMETER", "ERR_INVALID_IOCTL_VALUE",
	"ERR_INVALID_FLAGS", "ERR_FAILED", "ERR_DEVICE_NOT_CONNECTED", "ERR_TIMEOUT",
	"ERR_INVALID_MSG", "ERR_INVALID_TIME_INTERVAL", "ERR_EXCEEDED_LIMIT",
	"ERR_INVALID_MSG_ID", "ERR_DEVICE_IN_USE", "ERR_INVALID_IOCTL_ID",
	"ERR_BUFFER_EMPTY", "ERR_BUFFER_FULL", "ERR_BUFFER_OVERFLOW", "ERR_PIN_INVALID",
	"ERR_CHANNEL_IN_USE", "ERR_MSG_PROTOCOL_ID", "ERR_INVALID_FILTER_ID",
	"ERR_NO_FLOW_CONTROL", "ERR_NOT_UNIQUE", "ERR_INVALID_BAUDRATE",
	"ERR_INVALID_DEVICE_ID",
};

static const char *status_name(j2534_status s)
{
	if (s >= 0 && (size_t)s < sizeof status_names / sizeof status_names[0])
		return status_names[s];
	return "unknown status";
}

/* Prints "  -> N NAME" and the last-error text; returns 1 on failure. */
static int report(j2534_status s)
{
	char text[256];

	printf("  -> %d %s\n", (int)s, status_name(s));
	if (PassThruGetLastError(text) == STATUS_NOERROR)
		printf("  last error: \"%s\"\n", text);
	return s != STATUS_NOERROR;
}

static void print_usage(const char *prg)
{
	fprintf(stderr, "Usage: %s [-d] [interface]\n"
			"  interface  CAN interface to open (default vcan0)\n"
			"  -d         let PassThruOpen find the first CAN interface\n", prg);
}

int main(int argc, char **argv)
{
	const char *name = "vcan0";
	j2534_ulong dev = 0;
	int opt, failed = 0;

	while ((opt = getopt(argc, argv, "dh")) != -1) {
		switch (opt) {
		case 'd':
			name = NULL;
			break;
		default:
			print_usage(argv[0]);
			return opt == 'h' ? 0 : 1;
		}
	}
	if (optind < argc)
		name = argv[optind];

	if (name)
		printf("PassThruOpen(\"%s\")\n", name);
	else
		printf("PassThruOpen(NULL)\n");
	if (report(PassThruOpen(name, &dev)))
		return 1;
	printf("  device %u\n", (unsigned)dev);

	char fw[80], dll[80], api[80];
	printf("PassThruReadVersion(%u)\n", (unsigned)dev);
	j2534_status s = PassThruReadVersion(dev, fw, dll, api);
	failed |= report(s);
	if (s == STATUS_NOERROR) {
		printf("  firmware \"%s\"\n", fw);
		printf("  dll      \"%s\"\n", dll);
		printf("  api      \"%s\"\n", api);
	}

	printf("PassThruClose(%u)\n", (unsigned)dev);
	failed |= report(PassThruClose(dev));

	/* a device that is closed: shows a failure and its text */
	printf("PassThruReadVersion(%u) after close\n", (unsigned)dev);
	report(PassThruReadVersion(dev, fw, dll, api));
	return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
