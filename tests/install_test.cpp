// Installing: the binary interface (record layouts as a J2534 client
// compiles them; the shared object as a loader sees it: its dynamic symbol
// table, its soname, dlopen and dlsym), then the .deb (cpack makes it, dpkg
// unpacks it into a staging root, and the package alone builds
// examples/read_vin.c with pkg-config and talks to its own ecu-sim with its own
// passthru).

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus.h"
#include "j2534.h"
#include "tools_support.h"

namespace {

// Checks the built library from outside, each layer resting on the one before: record offsets
// against literal numbers, the ELF file's tables, the object loaded at run time, then the package.
// The names in PASSTHRU serve twice, as the exact export list of the symbol table and as the names
// dlsym must find. The ELF tests overlay the system's ELF structs on a byte image of the file, so
// a fixture loads and checks that image first. The package tests take their paths from the CMake
// cache and run real tools in a temporary directory under the build tree, removed only when the
// test reaches its end.
const std::set<std::string> PASSTHRU = {
    "PassThruOpen",           "PassThruClose",         "PassThruConnect",      "PassThruDisconnect",
    "PassThruReadMsgs",       "PassThruWriteMsgs",     "PassThruStartMsgFilter", "PassThruStopMsgFilter",
    "PassThruReadVersion",    "PassThruGetLastError",  "PassThruIoctl",
};

TEST(Abi, RecordLayout)
{
    // Whole records appear as rows with offset 0. The wanted numbers are literals, so a change in
    // the header cannot move both sides together. SCONFIG_LIST holds only for 64-bit pointers: 4
    // bytes of count, 4 of padding, an 8-byte pointer, 16 in all.
    const struct {
        const char *field;
        size_t offset, size, want_offset, want_size;
    } fields[] = {
        {"PASSTHRU_MSG.ProtocolID", offsetof(PASSTHRU_MSG, ProtocolID), sizeof(PASSTHRU_MSG::ProtocolID), 0, 4},
        {"PASSTHRU_MSG.RxStatus", offsetof(PASSTHRU_MSG, RxStatus), sizeof(PASSTHRU_MSG::RxStatus), 4, 4},
        {"PASSTHRU_MSG.TxFlags", offsetof(PASSTHRU_MSG, TxFlags), sizeof(PASSTHRU_MSG::TxFlags), 8, 4},
        {"PASSTHRU_MSG.Timestamp", offsetof(PASSTHRU_MSG, Timestamp), sizeof(PASSTHRU_MSG::Timestamp), 12, 4},
        {"PASSTHRU_MSG.DataSize", offsetof(PASSTHRU_MSG, DataSize), sizeof(PASSTHRU_MSG::DataSize), 16, 4},
        {"PASSTHRU_MSG.ExtraDataIndex", offsetof(PASSTHRU_MSG, ExtraDataIndex), sizeof(PASSTHRU_MSG::ExtraDataIndex),
         20, 4},
        {"PASSTHRU_MSG.Data", offsetof(PASSTHRU_MSG, Data), sizeof(PASSTHRU_MSG::Data), 24, 4128},
        {"PASSTHRU_MSG", 0, sizeof(PASSTHRU_MSG), 0, 4152},
        {"SCONFIG.Parameter", offsetof(SCONFIG, Parameter), sizeof(SCONFIG::Parameter), 0, 4},
        {"SCONFIG.Value", offsetof(SCONFIG, Value), sizeof(SCONFIG::Value), 4, 4},
        {"SCONFIG", 0, sizeof(SCONFIG), 0, 8},
        {"SCONFIG_LIST.NumOfParams", offsetof(SCONFIG_LIST, NumOfParams), sizeof(SCONFIG_LIST::NumOfParams), 0, 4},
        {"SCONFIG_LIST.ConfigPtr", offsetof(SCONFIG_LIST, ConfigPtr), sizeof(SCONFIG_LIST::ConfigPtr), 8, 8},
        {"SCONFIG_LIST", 0, sizeof(SCONFIG_LIST), 0, 16},
        {"DeviceID and the other integers", 0, sizeof(j2534_ulong), 0, 4},
    };
    for (const auto &f : fields) {
        EXPECT_EQ(f.offset, f.want_offset) << f.field;
        EXPECT_EQ(f.size, f.want_size) << f.field;
    }
    // Clients pass arrays of records, so the stride matters as much as the fields: the third
    // record's Data begins at 2 * 4152 + 24 = 8328.
    PASSTHRU_MSG a[3];
    EXPECT_EQ((const char *)&a[1] - (const char *)&a[0], 4152);
    EXPECT_EQ((const char *)&a[2].Data[0] - (const char *)&a[0], 2 * 4152 + 24);
    SCONFIG c[2];
    EXPECT_EQ((const char *)&c[1] - (const char *)&c[0], 8);
}

// ---- the shared object's ELF -------------------------------------------------

struct Elf {
    // Owns the file image. The header, section, symbol and dynamic pointers used below all point
    // into it, so loading again or changing its size would leave them dangling.
    std::vector<unsigned char> bytes;

    // A file that cannot be opened leaves the image empty, and the size test comes first, so the
    // identification bytes are never read from a short image. The class and byte order are checked
    // because the Elf64 structs are laid over the bytes without conversion.
    bool load(const char *path)
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return bytes.size() >= sizeof(Elf64_Ehdr) && memcmp(bytes.data(), ELFMAG, SELFMAG) == 0 &&
               bytes[EI_CLASS] == ELFCLASS64 && bytes[EI_DATA] == ELFDATA2LSB;
    }
    // Written with a subtraction because off + n could wrap. In a 100-byte file, off 90 and n 2^64
    // - 80 add up to 10 and would pass a plain sum; here n is compared with the 10 bytes left and
    // fails.
    bool fits(uint64_t off, uint64_t n) const { return off <= bytes.size() && n <= bytes.size() - off; }
    // Valid only after load() returned true, which guarantees enough bytes for a whole header.
    const Elf64_Ehdr *header() const { return (const Elf64_Ehdr *)bytes.data(); }
    std::vector<const Elf64_Shdr *> sections() const
    {
        std::vector<const Elf64_Shdr *> out;
        const Elf64_Ehdr *h = header();
        // An entry size other than the struct's, or a table reaching past the end of the file,
        // gives an empty list, which SetUp reports as no section headers.
        if (h->e_shentsize != sizeof(Elf64_Shdr) || !fits(h->e_shoff, (uint64_t)h->e_shnum * sizeof(Elf64_Shdr)))
            return out;
        for (unsigned i = 0; i < h->e_shnum; i++)
            out.push_back((const Elf64_Shdr *)(bytes.data() + h->e_shoff) + i);
        return out;
    }
    // A NUL-terminated string at `off` in string table `strtab`.
    std::string str(const Elf64_Shdr *strtab, uint64_t off) const
    {
        // Both the offset within the table and the table within the file are checked; a bad one
        // yields a visible marker that matches no expected name.
        if (off >= strtab->sh_size || !fits(strtab->sh_offset, strtab->sh_size))
            return "<bad string offset>";
        const char *p = (const char *)bytes.data() + strtab->sh_offset + off;
        // The search for the NUL stops at the table's end: at offset 7 of a 10-byte table at most
        // 3 bytes are read, even when the last string is not terminated.
        return std::string(p, strnlen(p, strtab->sh_size - off));
    }
};

// Loads the object afresh for each test. The entries of sh point into elf.bytes, so the two belong
// together. A failed ASSERT in SetUp keeps the test body from running on an image that was not
// accepted.
class SharedObject : public ::testing::Test {
protected:
    Elf elf;
    std::vector<const Elf64_Shdr *> sh;

    void SetUp() override
    {
        ASSERT_TRUE(elf.load(TALVO_SO_PATH)) << TALVO_SO_PATH << " is not a 64-bit little-endian ELF file";
        EXPECT_EQ(elf.header()->e_type, ET_DYN);
        sh = elf.sections();
        ASSERT_FALSE(sh.empty()) << "no section headers";
    }
    // The section of `type` and the string table it links to.
    bool find(uint32_t type, const Elf64_Shdr **sec, const Elf64_Shdr **strtab)
    {
        // Takes the first section of the type. The link is checked before it indexes sh, and the
        // section's range before it is handed out, so callers may walk its contents up to sh_size.
        // The string table's own range is left to str(). With no match the output pointers stay as
        // they were.
        for (const Elf64_Shdr *s : sh)
            if (s->sh_type == type && s->sh_link < sh.size() && elf.fits(s->sh_offset, s->sh_size)) {
                *sec = s;
                *strtab = sh[s->sh_link];
                return true;
            }
        return false;
    }
};

// What a client can link against: defined, not local, not hidden.
TEST_F(SharedObject, ExportsTheElevenAndNothingElse)
{
    const Elf64_Shdr *dynsym = nullptr, *dynstr = nullptr;
    ASSERT_TRUE(find(SHT_DYNSYM, &dynsym, &dynstr)) << "no .dynsym";
    // The loop below steps by sizeof(Elf64_Sym), so another entry size would make it read every
    // later symbol at the wrong place.
    ASSERT_EQ(dynsym->sh_entsize, sizeof(Elf64_Sym));
    const Elf64_Sym *syms = (const Elf64_Sym *)(elf.bytes.data() + dynsym->sh_offset);
    std::set<std::string> exported;
    for (size_t i = 0; i < dynsym->sh_size / sizeof(Elf64_Sym); i++) {
        const Elf64_Sym &s = syms[i];
        unsigned bind = ELF64_ST_BIND(s.st_info), vis = ELF64_ST_VISIBILITY(s.st_other);
        // Undefined entries are the object's imports, and the null symbol at index 0 is dropped
        // with them. Weak and protected symbols stay in, since a client can bind to those too.
        if (s.st_shndx == SHN_UNDEF || bind == STB_LOCAL || vis == STV_HIDDEN || vis == STV_INTERNAL)
            continue;
        std::string name = elf.str(dynstr, s.st_name);
        exported.insert(name);
        if (PASSTHRU.count(name)) {
            EXPECT_EQ(ELF64_ST_TYPE(s.st_info), STT_FUNC) << name;
            EXPECT_EQ(bind, (unsigned)STB_GLOBAL) << name;
        }
    }
    // Comparing whole sets catches both directions: a function that is missing and an extra name
    // that leaked out.
    EXPECT_EQ(exported, PASSTHRU);
}

TEST_F(SharedObject, Soname)
{
    const Elf64_Shdr *dynamic = nullptr, *dynstr = nullptr;
    ASSERT_TRUE(find(SHT_DYNAMIC, &dynamic, &dynstr)) << "no .dynamic";
    const Elf64_Dyn *d = (const Elf64_Dyn *)(elf.bytes.data() + dynamic->sh_offset);
    std::vector<std::string> sonames;
    // DT_NULL ends the table, and the section may hold spare entries after it, so the section size
    // is only the outer limit.
    for (size_t i = 0; i < dynamic->sh_size / sizeof(Elf64_Dyn) && d[i].d_tag != DT_NULL; i++)
        if (d[i].d_tag == DT_SONAME)
            sonames.push_back(elf.str(dynstr, d[i].d_un.d_val));
    // Compared as a list so that a missing soname and a second one both fail.
    EXPECT_EQ(sonames, std::vector<std::string>{"libtalvo-j2534.so.1"});
}

// ---- loading it ---------------------------------------------------------------

TEST(Dlopen, EverySymbolResolves)
{
    // RTLD_NOW resolves the object's undefined functions at once, so a missing dependency fails
    // here and not at a later call.
    void *h = dlopen(TALVO_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const std::string &name : PASSTHRU)
        EXPECT_NE(dlsym(h, name.c_str()), nullptr) << name << ": " << dlerror();
    // Internal names, some in their mangled C++ form, must not be found through the handle.
    for (const char *internal : {"g_error", "g_open", "g_ifname", "g_ch", "_Z6now_msv", "_Z9set_error3err"})
        EXPECT_EQ(dlsym(h, internal), nullptr) << internal << " is visible";
    EXPECT_EQ(dlclose(h), 0);
}

// The .so on its own, with its own state: fresh at load, and records laid out
// as the numbers above say (read back through raw bytes, not the header).
TEST(Dlopen, WorksOnItsOwn)
{
    ASSERT_TRUE(bus::setup()) << "needs a private network namespace with vcan0";
    // as passthru loads it, through the tools' core
    j2534_api so;
    std::string loaded, why;
    ASSERT_EQ(j2534_load(TALVO_SO_PATH, &so, &loaded, &why), J2534_LOADED) << why;
    // This program has its own PassThruOpen. Were the table to point at that one, everything below
    // would test the wrong copy and its state.
    ASSERT_NE((void *)so.PassThruOpen, (void *)&PassThruOpen) << "the test's own copy, not the .so's";

    char text[256];
    // The filler makes sure the empty text is really written by the call: an untouched buffer
    // would still start with 0x5A.
    memset(text, 0x5A, sizeof text);
    EXPECT_EQ(so.PassThruGetLastError(text), STATUS_NOERROR);
    EXPECT_EQ(text[0], '\0') << "a text before any failure";
    EXPECT_EQ(so.PassThruClose(1), ERR_INVALID_DEVICE_ID) << "open at load";

    // n goes in as the room for two records and comes back as the number read.
    uint32_t dev = 0, ch = 0, n = 2;
    ASSERT_EQ(so.PassThruOpen("vcan0", &dev), STATUS_NOERROR);
    ASSERT_EQ(so.PassThruConnect(dev, CAN, 0, 500000, &ch), STATUS_NOERROR);
    bus::Fd peer(bus::raw_socket("vcan0"));
    ASSERT_GE(peer, 0);
    bus::raw_send(peer, "7E8#11");
    bus::raw_send(peer, "18DAF110#2233");
    // Two records take 8304 bytes; the 16 after them are a guard. The filler differs from the
    // expected values, so a field left unwritten shows up.
    std::vector<unsigned char> recs(2 * 4152 + 16, 0xA5);
    EXPECT_EQ(so.PassThruReadMsgs(ch, (PASSTHRU_MSG *)recs.data(), &n, 1000), STATUS_NOERROR);
    EXPECT_EQ(n, 2u);
    // Copies the bytes out, since a byte buffer should not be read through a uint32_t pointer.
    auto u32 = [&](size_t off) {
        uint32_t v;
        memcpy(&v, &recs[off], 4);
        return v;
    };
    // Data starts with the identifier in 4 bytes, high byte first, then the payload. 7E8#11
    // becomes 00 00 07 E8 11, size 5; the 29-bit frame has 4 + 2 = 6 bytes and its flag set.
    const struct {
        size_t base;
        uint32_t flags, size;
        std::vector<unsigned char> data;
    } want[] = {
        {0, 0, 5, {0x00, 0x00, 0x07, 0xE8, 0x11}},
        {4152, CAN_29BIT_ID, 6, {0x18, 0xDA, 0xF1, 0x10, 0x22, 0x33}},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.base);
        EXPECT_EQ(u32(w.base + 0), CAN);      // ProtocolID
        EXPECT_EQ(u32(w.base + 8), w.flags);  // TxFlags
        EXPECT_EQ(u32(w.base + 16), w.size);  // DataSize
        EXPECT_EQ(u32(w.base + 20), w.size);  // ExtraDataIndex
        EXPECT_EQ(std::vector<unsigned char>(&recs[w.base + 24], &recs[w.base + 24 + w.data.size()]), w.data);
    }
    EXPECT_EQ(recs[2 * 4152], 0xA5) << "written past the second record";
    EXPECT_EQ(so.PassThruClose(dev), STATUS_NOERROR);
    // Unloading comes last: the function pointers in so are dead after it.
    EXPECT_EQ(dlclose(so.handle), 0);
}

// ==== The package ============================================================================

std::string cache_value(const std::string &key)
{
    // An unreadable cache and an absent key both give an empty string, so callers check for one
    // before building paths.
    FILE *f = fopen(tools::build_path("CMakeCache.txt").c_str(), "r");
    std::string v;
    if (!f)
        return v;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        // Cache entries read KEY:TYPE=VALUE. Including the colon keeps a key from matching a
        // longer one that begins with it. From CMAKE_INSTALL_PREFIX:PATH=/usr the value is /usr.
        if (s.compare(0, key.size() + 1, key + ":") == 0) {
            v = s.substr(s.find('=') + 1);
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
                v.pop_back();
        }
    }
    fclose(f);
    return v;
}

TEST(Deb, PackageInstallsAndBuildsReadVinWithPkgConfig)
{
    ASSERT_TRUE(bus::setup()) << "needs root on a kernel with vcan (tests/vm/run)";
    const std::string prefix = cache_value("CMAKE_INSTALL_PREFIX");
    const std::string libdir = cache_value("CMAKE_INSTALL_LIBDIR");
    ASSERT_NE(prefix, "");
    ASSERT_NE(libdir, "");
    std::string dir = tools::build_path("deb_test.XXXXXX");
    // mkdtemp replaces the X's in place, so dir holds the real name from here on.
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);

    // The install rules of the build tree, as `cpack -G DEB` runs them, minus
    // its "preinstall" build: the tree is built already, and a rebuild here
    // would race the tests running beside this one.
    tools::Result r = tools::run({"cpack", "-G", "DEB", "--config", tools::build_path("CPackConfig.cmake"), "-B", dir,
                                  "-D", "CPACK_INSTALL_CMAKE_PROJECTS=", "-D",
                                  "CPACK_INSTALL_SCRIPTS=" + tools::build_path("cmake_install.cmake")},
                                 600000);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string deb;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The package is found by its suffix, so its full name need not be known. The length
            // test also keeps size() - 4 from wrapping on short names such as "." and "..".
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".deb") == 0)
                deb = dir + "/" + n;
        }
        closedir(d);
    }
    ASSERT_NE(deb, "") << r.out;

    r = tools::run({"dpkg-deb", "-c", deb});
    ASSERT_EQ(r.code, 0) << r.err;
    for (std::string want : {libdir + "/libtalvo-j2534.so.1", libdir + "/libtalvo-j2534.so",
                             std::string("include/j2534.h"), std::string("include/j2534_records.h"),
                             libdir + "/pkgconfig/talvo-j2534.pc",
                             std::string("bin/passthru"), std::string("bin/ecu-sim"),
                             std::string("share/man/man1/passthru.1"), std::string("bin/talvo-wine"),
                             std::string("bin/talvo-wine-helper")}) {
        std::string path = "." + prefix + "/" + want;
        // The space before and the newline or arrow after pin down the whole path; otherwise
        // libtalvo-j2534.so.1 would also satisfy the search for libtalvo-j2534.so.
        bool listed = r.out.find(" " + path + "\n") != std::string::npos ||
                      r.out.find(" " + path + " -> ") != std::string::npos;  // a symbolic link
        EXPECT_TRUE(listed) << path << " not in\n" << r.out;
    }
    for (const char *arch : {"i686", "x86_64"}) {  // the Windows DLLs, where mingw-w64 made them
        // A DLL absent from the build tree is not asked for, but one that was built must be in the
        // package.
        if (access(tools::build_path(std::string("wine/") + arch + "/talvo-j2534.dll").c_str(), R_OK) != 0)
            continue;
        std::string path = "." + prefix + "/" + libdir + "/talvo-j2534/wine/" + arch + "/talvo-j2534.dll";
        EXPECT_NE(r.out.find(" " + path + "\n"), std::string::npos) << path << " not in\n" << r.out;
    }
    r = tools::run({"dpkg-deb", "-f", deb, "Package", "Version"});
    EXPECT_EQ(r.out, "Package: talvo-j2534\nVersion: 1.0.0\n");

    const std::string root = dir + "/root";
    // Only unpacks the files: no maintainer script runs and the system's package database is not
    // touched.
    r = tools::run({"dpkg-deb", "-x", deb, root});
    ASSERT_EQ(r.code, 0) << r.err;

    // pkg-config sees only the staging root: its .pc, paths under the root
    const std::vector<std::string> pc_env{"PKG_CONFIG_SYSROOT_DIR=" + root,
                                          "PKG_CONFIG_LIBDIR=" + root + prefix + "/" + libdir + "/pkgconfig",
                                          "PKG_CONFIG_PATH="};
    r = tools::run({"pkg-config", "--cflags", "--libs", "talvo-j2534"}, 60000, pc_env);
    ASSERT_EQ(r.code, 0) << r.err;
    // An exact match, trailing space included. The sysroot must stand before both paths, or the
    // compiler would look in the running system.
    EXPECT_EQ(r.out, "-I" + root + prefix + "/include -L" + root + prefix + "/" + libdir + " -ltalvo-j2534 \n");

    const std::string exe = dir + "/read_vin";
    // The shell is there for the $(pkg-config ...) substitution, which needs the same environment.
    // With -Werror a warning from the installed header fails the build too.
    r = tools::run({"sh", "-c", "cc -Wall -Wextra -Werror " + tools::source_path("examples/read_vin.c") +
                                    " $(pkg-config --cflags --libs talvo-j2534) -o " + exe},
                   120000, pc_env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // Must be running before the example and passthru ask it for the VIN, and is stopped only
    // after the last of them.
    tools::Sim sim("", root + prefix + "/bin/ecu-sim");
    ASSERT_NE(sim.ready, "") << sim.p.err;
    // Linking with -L records no run-time path, so the loader has to be told where the staged
    // library is.
    r = tools::run({exe}, 60000, {"LD_LIBRARY_PATH=" + root + prefix + "/" + libdir});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "VIN: 1TLVJ2534SM000001\n");

    // the packaged passthru finds the packaged library by itself
    r = tools::run({root + prefix + "/bin/passthru", "info"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The bin/../ in the path shows that the library was found relative to the executable, inside
    // the staging root.
    EXPECT_NE(r.out.find("loaded:    " + root + prefix + "/bin/../" + libdir + "/libtalvo-j2534.so.1\n"),
              std::string::npos)
        << r.out;
    r = tools::run({root + prefix + "/bin/passthru", "uds", "read-did", "F190"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "7E8  F190  \"1TLVJ2534SM000001\"\n");
    EXPECT_EQ(sim.stop(), 0);

    tools::run({"rm", "-rf", dir});
}

// `cmake --install --prefix DIR` installs a pkg-config file whose prefix is
// DIR, whatever prefix the build was configured with.
TEST(Install, PkgConfigFollowsTheInstallPrefix)
{
    const std::string libdir = cache_value("CMAKE_INSTALL_LIBDIR");
    ASSERT_NE(libdir, "");
    std::string dir = tools::build_path("install_test.XXXXXX");
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    // A directory that does not exist yet and differs from the configured prefix, so a prefix
    // fixed at configure time would show.
    const std::string prefix = dir + "/opt/talvo";
    tools::Result r = tools::run({"cmake", "--install", TALVO_BUILD_DIR, "--prefix", prefix}, 600000);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // PKG_CONFIG_LIBDIR replaces the default search path, so a copy installed on the system cannot
    // answer instead. The sysroot is empty because the files already lie at their final paths,
    // unlike in the package test.
    const std::vector<std::string> pc_env{"PKG_CONFIG_LIBDIR=" + prefix + "/" + libdir + "/pkgconfig",
                                          "PKG_CONFIG_PATH=", "PKG_CONFIG_SYSROOT_DIR="};
    r = tools::run({"pkg-config", "--variable=prefix", "talvo-j2534"}, 60000, pc_env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, prefix + "\n");
    r = tools::run({"pkg-config", "--cflags", "--libs", "talvo-j2534"}, 60000, pc_env);
    EXPECT_EQ(r.out, "-I" + prefix + "/include -L" + prefix + "/" + libdir + " -ltalvo-j2534 \n");
    tools::run({"rm", "-rf", dir});
}

}  // namespace
