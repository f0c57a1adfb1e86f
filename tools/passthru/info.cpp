// passthru info: the interface PassThruOpen was given, the three version
// strings of PassThruReadVersion, and the library loaded.

#include "passthru.h"

int cmd_info(int argc, char **)
{
    if (argc > 1)
        usage_error("info takes no arguments");
    device_open();
    char fw[80] = "", dll[80] = "", apiv[80] = "";
    CALL(PassThruReadVersion, device_id(), fw, dll, apiv);
    if (ifname_given())
        printf("interface: %s\n", ifname_given());
    else
        printf("interface: none named (the library takes the first CAN interface)\n");
    printf("firmware:  %s\n", fw);
    printf("library:   %s\n", dll);
    printf("API:       %s\n", apiv);
    printf("loaded:    %s\n", library_path());
    finish(0);
}
