// The per-user token (token.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper.h"
#include "token.h"

std::string default_token_file()
{
    const char *c = getenv("XDG_CONFIG_HOME"), *h = getenv("HOME");
    std::string dir = c && *c ? c : std::string(h ? h : "/") + "/.config";
    return dir + "/talvo-j2534/wine-token";
}

// Creates the token file when it is missing: 32 random bytes in hex, mode 0600, in a
// folder it makes 0700. 0 on success.
int make_token(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        for (size_t i = 1; i <= dir.size(); i++)
            if (i == dir.size() || dir[i] == '/')
                mkdir(dir.substr(0, i).c_str(), 0700);  // existing folders stay as they are
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? 0 : -1;
    unsigned char raw[TB_TOKEN_LEN / 2];
    char hex[TB_TOKEN_LEN + 1];
    if (getrandom(raw, sizeof raw, 0) != (ssize_t)sizeof raw) {
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    bool ok = write(fd, hex, TB_TOKEN_LEN) == (ssize_t)TB_TOKEN_LEN;
    close(fd);
    return ok ? 0 : -1;
}

// The token, from a regular file of this user's that nobody else may read or write.
int read_token(const std::string &path, char *token)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || read(fd, token, TB_TOKEN_LEN) != (ssize_t)TB_TOKEN_LEN) {
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

bool same_token(const char *a, const char *b)
{
    unsigned char d = 0;  // every byte compared, whatever the first difference
    for (unsigned i = 0; i < TB_TOKEN_LEN; i++)
        d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

// ---- one Windows process ---------------------------------------------------------------
