// Drives the numerical core without Python, one request per input line:
//
//   OP | XS | YS | P
//
// where each of XS, YS and P is a list of numbers separated by spaces (strtod
// syntax, so nan, inf and hex floats work). OP is one of distance (XS and YS
// are the two points), cost, gradient, mean_distance, lbfgs or nelder_mead;
// nelder_mead_sort sorts simplex vertices whose costs are XS and answers with
// their original positions in the new order.
// Numbers come back as hex floats so that no digit is lost; an internal
// failure comes back as "failure <message>".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "circle_fit.hpp"
#include "optim/nelder_mead.hpp"

namespace {

using quirvel::Circle;
using quirvel::optim::RunOutcome;
using quirvel::optim::RunResult;

std::vector<double> parse_numbers(const std::string& field) {
    std::vector<double> out;
    std::istringstream in(field);
    std::string token;
    while (in >> token) out.push_back(std::strtod(token.c_str(), nullptr));
    return out;
}

std::string hex(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", value);
    return buffer;
}

const char* reason_name(quirvel::optim::StopReason reason) {
    using quirvel::optim::StopReason;
    switch (reason) {
        case StopReason::GradientNorm: return "gradient_norm";
        case StopReason::CostChange: return "cost_change";
        case StopReason::MaxIterations: return "max_iterations";
        case StopReason::LineSearchFailed: return "line_search_failed";
        case StopReason::SimplexSettled: return "simplex_settled";
        case StopReason::TargetCost: return "target_cost";
        case StopReason::StopRequested: return "stop_requested";
    }
    return "?";
}

// "best X Y|none cost C iterations I costs N gradients G reason R"
std::string describe(const RunOutcome& outcome) {
    if (const auto* error = std::get_if<quirvel::OptimError>(&outcome)) return "error " + error->debug();
    if (const auto* error = std::get_if<quirvel::LSQError>(&outcome)) return "error " + error->debug();
    const RunResult& result = std::get<RunResult>(outcome);
    std::string out = "best ";
    out += result.best_point ? hex((*result.best_point)[0]) + " " + hex((*result.best_point)[1]) : "none";
    out += " cost " + hex(result.best_cost);
    out += " iterations " + std::to_string(result.iterations);
    out += " costs " + std::to_string(result.cost_evaluations);
    out += " gradients " + std::to_string(result.gradient_evaluations);
    out += std::string(" reason ") + reason_name(result.reason);
    return out;
}

std::string answer(const std::string& op, std::vector<double> xs, std::vector<double> ys,
                   const std::vector<double>& p) {
    if (op == "distance") return hex(quirvel::get_distance(xs, ys));
    if (op == "centroid") {
        const auto c = quirvel::get_circle_centroid(xs, ys);
        return hex(c[0]) + " " + hex(c[1]);
    }
    if (op == "nelder_mead_sort") {
        std::vector<quirvel::optim::SimplexVertex> vertices;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            vertices.push_back({{static_cast<double>(i), 0.0}, xs[i]});
        }
        quirvel::optim::sort_by_cost(vertices);
        std::string out;
        for (const auto& vertex : vertices) {
            out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(vertex.point[0]));
        }
        return out;
    }
    Circle circle(std::move(xs), std::move(ys));
    if (op == "cost") return hex(circle.cost(p));
    if (op == "mean_distance") return hex(circle.mean_distance_to_center(p));
    if (op == "gradient") {
        const auto g = circle.gradient(p);
        return hex(g[0]) + " " + hex(g[1]);
    }
    if (op == "lbfgs") return describe(quirvel::fit_lbfgs(std::move(circle)));
    if (op == "nelder_mead") return describe(quirvel::fit_nelder_mead(std::move(circle)));
    return "unknown op " + op;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, '|')) fields.push_back(field);
        fields.resize(4);
        std::istringstream op_in(fields[0]);
        std::string op;
        op_in >> op;
        try {
            std::cout << answer(op, parse_numbers(fields[1]), parse_numbers(fields[2]),
                                parse_numbers(fields[3]))
                      << std::endl;
        } catch (const quirvel::InternalFailure& failure) {
            std::cout << "failure " << failure.message() << std::endl;
        }
    }
}
