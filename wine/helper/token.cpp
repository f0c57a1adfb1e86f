// The per-user token (token.h).
//
// What is refused, and why:
//   a folder of another user's, or one others may enter   they could swap the file
//   anything but a regular file                           a FIFO would hang the open and read
//   a file of another user's, or others may read it       they could read the token
//   anything but exactly 64 hex digits                    64 NULs or a cut file is no secret
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper.h"
#include "token.h"

namespace {

// in the order of token_status
const char *const token_errors[] = {
    "",
    "its folder must be this user's, mode 0700",
    "not a regular file",
    "must be this user's, readable by no one else (mode 0600)",
    "must hold exactly 64 hex digits (talvo-wine-helper --new-token makes a new one)",
    "no such file",
    "cannot make or read it",
};
static_assert(sizeof token_errors / sizeof *token_errors == TOKEN_IO + 1, "a text for each status");

void split(const std::string &path, std::string &dir, std::string &name)
{
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

void make_folders(const std::string &dir)
{
    for (size_t i = 1; i <= dir.size(); i++)
        if (i == dir.size() || dir[i] == '/')
            mkdir(dir.substr(0, i).c_str(), 0700);  // existing folders stay as they are
}

// A new token beside the final name, then linked (or, fresh, renamed) into place.
token_status write_token(int dfd, const std::string &name, bool fresh)
{
    unsigned char raw[TP_KEY];
    char hex[TP_TOKEN_HEX + 1];
    if (getrandom(raw, sizeof raw, 0) != (ssize_t)sizeof raw)
        return TOKEN_IO;
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    uint32_t salt;
    char tmp[64];
    if (getrandom(&salt, sizeof salt, 0) != (ssize_t)sizeof salt)
        return TOKEN_IO;
    snprintf(tmp, sizeof tmp, ".wine-token.%08x", salt);  // one of its own per helper
    int fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return TOKEN_IO;
    bool ok = write(fd, hex, TP_TOKEN_HEX) == (ssize_t)TP_TOKEN_HEX && fsync(fd) == 0;
    close(fd);
    if (ok)
        ok = fresh ? renameat(dfd, tmp, dfd, name.c_str()) == 0
                   : linkat(dfd, tmp, dfd, name.c_str(), 0) == 0 || errno == EEXIST;  // another won
    if (!fresh || !ok)
        unlinkat(dfd, tmp, 0);
    return ok ? TOKEN_OK : TOKEN_IO;
}

token_status read_token(int dfd, const std::string &name, unsigned char key[TP_KEY])
{
    // O_NONBLOCK: opening a FIFO waits for a writer otherwise
    int fd = openat(dfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? TOKEN_MISSING : errno == ELOOP ? TOKEN_NOT_FILE : TOKEN_IO;
    struct stat st;
    char hex[TP_TOKEN_HEX + 1];
    token_status r = TOKEN_OK;
    if (fstat(fd, &st) != 0)
        r = TOKEN_IO;
    else if (!S_ISREG(st.st_mode))
        r = TOKEN_NOT_FILE;
    else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        r = TOKEN_MODE;
    else if (st.st_size != TP_TOKEN_HEX || read(fd, hex, sizeof hex) != (ssize_t)TP_TOKEN_HEX ||
             tp_token_key(hex, key) != 0)
        r = TOKEN_CONTENT;
    close(fd);
    return r;
}

}  // namespace

std::string default_token_file()
{
    const char *c = getenv("XDG_CONFIG_HOME"), *h = getenv("HOME");
    std::string dir = c && *c ? c : std::string(h ? h : "/") + "/.config";
    return dir + "/talvo-j2534/wine-token";
}

const char *token_error(token_status st) { return token_errors[st]; }

token_status load_token(const std::string &path, bool fresh, unsigned char key[TP_KEY])
{
    std::string dir, name;
    split(path, dir, name);
    make_folders(dir);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return errno == ENOENT ? TOKEN_MISSING : TOKEN_FOLDER;
    struct stat st;
    token_status r = TOKEN_OK;
    if (fstat(dfd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        r = TOKEN_FOLDER;
    else if (fresh)
        r = write_token(dfd, name, true);
    if (r == TOKEN_OK) {
        r = read_token(dfd, name, key);
        if (r == TOKEN_MISSING && !fresh && (r = write_token(dfd, name, false)) == TOKEN_OK)
            r = read_token(dfd, name, key);
    }
    close(dfd);
    return r;
}
