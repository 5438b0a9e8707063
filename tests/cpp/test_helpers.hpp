// Small helpers shared by the C++ unit tests.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace pelgra_test {

// The diagonal cell diag(x, y, z), nine doubles row-major.
inline std::vector<double> diag_cell(double x, double y, double z) { return {x, 0, 0, 0, y, 0, 0, 0, z}; }

// The message of the exception f throws, or "(no exception)".
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace pelgra_test
