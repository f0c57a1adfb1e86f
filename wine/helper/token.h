// The per-user token the DLL and the helper share.
#ifndef TALVO_WINE_TOKEN_H
#define TALVO_WINE_TOKEN_H

#include <string>

std::string default_token_file();
// Creates the token file when it is missing. 0 on success.
int make_token(const std::string &path);
// The token, from a regular file of this user's that nobody else may read or write.
int read_token(const std::string &path, char *token);
bool same_token(const char *a, const char *b);

#endif
