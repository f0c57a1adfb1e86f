/*
 * IEEE 802.3 CRC-32, reflected, as zlib's crc32(): crc32_update(0, p, n) for one piece,
 * chained through its result for more. Header-only C, so that the tools' core (C++) and the
 * Windows test program (C, built apart with mingw-w64) take the same one.
 */
#ifndef TALVO_TOOLS_CRC32_H
#define TALVO_TOOLS_CRC32_H

#include <stddef.h>
#include <stdint.h>

static inline uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t n)
{
	crc = ~crc;
	while (n--) {
		crc ^= *p++;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

#endif
