// The .deb: cpack makes it, dpkg unpacks it into a staging root, and the
// package alone is enough to build examples/read_vin.c with pkg-config and
// to talk to its own ecu-sim with its own passthru.

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tools_support.h"

namespace {

std::string cache_value(const std::string &key)
{
    FILE *f = fopen(tools::build_path("CMakeCache.txt").c_str(), "r");
    std::string v;
    if (!f)
        return v;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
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
        bool listed = r.out.find(" " + path + "\n") != std::string::npos ||
                      r.out.find(" " + path + " -> ") != std::string::npos;  // a symbolic link
        EXPECT_TRUE(listed) << path << " not in\n" << r.out;
    }
    for (const char *arch : {"i686", "x86_64"}) {  // the Windows DLLs, where mingw-w64 made them
        if (access(tools::build_path(std::string("wine/") + arch + "/talvo-j2534.dll").c_str(), R_OK) != 0)
            continue;
        std::string path = "." + prefix + "/" + libdir + "/talvo-j2534/wine/" + arch + "/talvo-j2534.dll";
        EXPECT_NE(r.out.find(" " + path + "\n"), std::string::npos) << path << " not in\n" << r.out;
    }
    r = tools::run({"dpkg-deb", "-f", deb, "Package", "Version"});
    EXPECT_EQ(r.out, "Package: talvo-j2534\nVersion: 1.0.0\n");

    const std::string root = dir + "/root";
    r = tools::run({"dpkg-deb", "-x", deb, root});
    ASSERT_EQ(r.code, 0) << r.err;

    // pkg-config sees only the staging root: its .pc, paths under the root
    const std::vector<std::string> pc_env{"PKG_CONFIG_SYSROOT_DIR=" + root,
                                          "PKG_CONFIG_LIBDIR=" + root + prefix + "/" + libdir + "/pkgconfig",
                                          "PKG_CONFIG_PATH="};
    r = tools::run({"pkg-config", "--cflags", "--libs", "talvo-j2534"}, 60000, pc_env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "-I" + root + prefix + "/include -L" + root + prefix + "/" + libdir + " -ltalvo-j2534 \n");

    const std::string exe = dir + "/read_vin";
    r = tools::run({"sh", "-c", "cc -Wall -Wextra -Werror " + tools::source_path("examples/read_vin.c") +
                                    " $(pkg-config --cflags --libs talvo-j2534) -o " + exe},
                   120000, pc_env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    tools::Sim sim("", root + prefix + "/bin/ecu-sim");
    ASSERT_NE(sim.ready, "") << sim.p.err;
    r = tools::run({exe}, 60000, {"LD_LIBRARY_PATH=" + root + prefix + "/" + libdir});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "VIN: 1TLVJ2534SM000001\n");

    // the packaged passthru finds the packaged library by itself
    r = tools::run({root + prefix + "/bin/passthru", "info"});
    EXPECT_EQ(r.code, 0) << r.err;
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
    const std::string prefix = dir + "/opt/talvo";
    tools::Result r = tools::run({"cmake", "--install", TALVO_BUILD_DIR, "--prefix", prefix}, 600000);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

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
