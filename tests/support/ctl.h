// Runs the real corvane-ctl: the tool just built, or, for checking an installed package, the one
// that CORVANE_TEST_CTL_BIN names; under a cross build through the same emulator as the tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

struct CtlRun {
    std::optional<int> status;  // nothing when it did not end within its bound
    std::string out;
    std::string err;
};

inline std::vector<std::string> ctlArgv(const std::vector<std::string>& args) {
    const char* installed = std::getenv("CORVANE_TEST_CTL_BIN");
    std::vector<std::string> argv{installed != nullptr && *installed != '\0' ? installed
                                                                             : CORVANE_CTL_BIN};
    if (!std::string(CORVANE_EMULATOR).empty()) argv.insert(argv.begin(), CORVANE_EMULATOR);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs it to its end (at most 30 s, widened by the time slack) with `env` as its settings.
inline CtlRun runCtl(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
    TempDir dir;
    ChildProcess ctl(ctlArgv(args), env, dir / "stdout", dir / "stderr");
    const auto bound = std::chrono::milliseconds(static_cast<int>(30000 * CORVANE_TIME_SLACK));
    return {ctl.waitFor(bound), ctl.out(), ctl.err()};
}
