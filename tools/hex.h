/*
 * One hex digit's value, or -1. Header-only C, so that the tools' core (C++) and the Wine
 * bridge's hello (C, built apart with mingw-w64) take the same one.
 */
#ifndef TALVO_TOOLS_HEX_H
#define TALVO_TOOLS_HEX_H

static inline int hex_digit(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

#endif
