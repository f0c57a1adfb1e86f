// The per-user token the DLL and the helper share (proof.h uses it as the key).
#ifndef TALVO_WINE_TOKEN_H
#define TALVO_WINE_TOKEN_H

#include <string>

#include "proof.h"

enum token_status {
    TOKEN_OK,
    TOKEN_FOLDER,    // the folder: not this user's, or others may enter it
    TOKEN_NOT_FILE,  // not a regular file (a FIFO, a folder, a link)
    TOKEN_MODE,      // not this user's, or others may read or write it
    TOKEN_CONTENT,   // not exactly 64 hex digits
    TOKEN_MISSING,
    TOKEN_IO,        // cannot make or read it
};

std::string default_token_file();
// The failure's text, for the helper's stderr.
const char *token_error(token_status st);
// Makes the token file (and its folders, 0700) when it is missing, or with fresh in place of
// the old one, then reads it into key. The file is whole or absent: made beside, then linked
// (or renamed) into place.
token_status load_token(const std::string &path, bool fresh, unsigned char key[TP_KEY]);

#endif
