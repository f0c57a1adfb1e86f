// examples/read_vin.c and examples/read_vin.py, as a user runs them, against ecu-sim.

#include <gtest/gtest.h>

#include "tools_support.h"

namespace {

// Each row puts its own ecu-sim on the bus, or none, runs one of the two programs to its end and
// compares exit code, stdout and stderr exactly. The C and Python programs are thereby held to the
// same VIN line and the same exit codes; their error lines differ only in the program name.
TEST(Examples, ReadVinInCAndPythonAgainstEcuSim)
{
    ASSERT_TRUE(bus::setup()) << "needs root on a kernel with vcan (tests/vm/run)";
    const std::string c = tools::build_path("examples/read_vin");
    const std::string py = tools::source_path("examples/read_vin.py");
    // the interpreter behind "python3" (a version manager's shim costs seconds a start)
    tools::Result which = tools::run({"python3", "-c", "import sys; print(sys.executable)"});
    ASSERT_EQ(which.code, 0) << "examples/read_vin.py needs python3: " << which.err;
    // at() throws on empty output, so the test fails here rather than going on with no interpreter
    // path.
    const std::string python = tools::lines(which.out).at(0);
    struct Row {
        std::vector<std::string> argv;
        const char *sim;  // nullptr: no unit on the bus
        int code;
        std::string out, err;
    } rows[] = {
        {{c}, "", 0, "VIN: 1TLVJ2534SM000001\n", ""},
        {{c, "vcan0"}, "-p -b 1 -s 1", 0, "VIN: 1TLVJ2534SM000001\n", ""},
        {{python, py, "--lib", TALVO_SO_PATH}, "", 0, "VIN: 1TLVJ2534SM000001\n", ""},
        {{python, py, "--lib", TALVO_SO_PATH, "vcan0"}, "-p -d 200", 0, "VIN: 1TLVJ2534SM000001\n", ""},
        {{c}, nullptr, 2, "", "read_vin: no VIN from 7E8\n"},
        {{python, py, "--lib", TALVO_SO_PATH}, nullptr, 2, "", "read_vin.py: no VIN from 7E8\n"},
        {{c, "nosuch0"}, nullptr, 1, "", "read_vin: PassThruOpen: status 8: " + std::string(T_NO_IF) + "\n"},
        {{python, py, "--lib", TALVO_SO_PATH, "nosuch0"}, nullptr, 1, "",
         "read_vin.py: PassThruOpen: status 8: " + std::string(T_NO_IF) + "\n"},
    };
    for (const Row &row : rows) {
        std::string what;
        for (auto &a : row.argv)
            what += a + " ";
        SCOPED_TRACE(what + "/ ecu-sim " + (row.sim ? row.sim : "absent"));
        // Lives for one row, so this simulator object is destroyed before the next row starts
        // another, even when an ASSERT leaves the test early.
        std::unique_ptr<tools::Sim> sim;
        if (row.sim) {
            sim.reset(new tools::Sim(row.sim));
            ASSERT_NE(sim->ready, "") << sim->p.err;
        }
        tools::Result r = tools::run(row.argv, 60000);
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        // The simulator's own exit code counts too: a row fails if it ended badly, even though the
        // program printed the right VIN.
        if (sim) {
            EXPECT_EQ(sim->stop(), 0);
        }
    }
}

}  // namespace
