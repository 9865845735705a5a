// Drives the circles core without Python, one request per input line:
//
//   fit METHOD LOSS F_SCALE RADIUS MAX_ITER TOL [CX CY R] | XS | YS | WS
//   arc CX CY | XS | YS | WS
//   repeat K METHOD | XS | YS          (fits K times with one workspace; prints "same" or "differs")
//
// XS, YS and WS are numbers separated by spaces (strtod syntax, so hex
// floats work); an empty WS means no weights. METHOD is kasa, pratt, taubin,
// hyper or geometric; LOSS linear, huber, soft_l1, cauchy, arctan or tukey;
// F_SCALE 0 means "mad" and RADIUS 0 an unknown radius.
// A fit answers with "key=value" tokens, numbers as hex floats; the inlier
// flags come as a string of 0 and 1 when LOSS is tukey.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "circles/core.hpp"

namespace {

using namespace quirvel::circles;

std::vector<double> parse_numbers(const std::string& field) {
    std::vector<double> out;
    std::istringstream in(field);
    std::string token;
    while (in >> token) out.push_back(std::strtod(token.c_str(), nullptr));
    return out;
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, sep)) parts.push_back(part);
    while (parts.size() < 4) parts.emplace_back();
    return parts;
}

std::string hex(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", value);
    return buffer;
}

Method method_of(const std::string& name) {
    if (name == "kasa") return Method::kasa;
    if (name == "pratt") return Method::pratt;
    if (name == "taubin") return Method::taubin;
    if (name == "hyper") return Method::hyper;
    return Method::geometric;
}

Loss loss_of(const std::string& name) {
    if (name == "huber") return Loss::huber;
    if (name == "soft_l1") return Loss::soft_l1;
    if (name == "cauchy") return Loss::cauchy;
    if (name == "arctan") return Loss::arctan;
    if (name == "tukey") return Loss::tukey;
    return Loss::linear;
}

struct Data {
    std::vector<double> xy;   // C-order (n, 2)
    std::vector<double> w;
    Points points;
};

Data read_data(const std::vector<std::string>& parts) {
    Data d;
    const std::vector<double> xs = parse_numbers(parts[1]), ys = parse_numbers(parts[2]);
    d.w = parse_numbers(parts[3]);
    d.xy.resize(2 * xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        d.xy[2 * i] = xs[i];
        d.xy[2 * i + 1] = ys[i];
    }
    d.points = Points{d.xy.data(), d.xy.data() + 1, static_cast<std::ptrdiff_t>(xs.size()), 2};
    return d;
}

std::string describe(const FitResult& r) {
    std::ostringstream out;
    out << "cx=" << hex(r.center[0]) << " cy=" << hex(r.center[1]) << " r=" << hex(r.radius) << " rms=" << hex(r.rms)
        << " sigma=" << hex(r.sigma);
    for (int i = 0; i < 3; ++i) out << " se" << i << "=" << hex(r.stderr_[i]);
    for (int i = 0; i < 9; ++i) out << " cov" << i << "=" << hex(r.cov[i]);
    out << " n_points=" << r.n_points << " n_iter=" << r.n_iter << " converged=" << (r.converged ? 1 : 0)
        << " status=" << static_cast<int>(r.status) << " path=" << static_cast<int>(r.path);
    return out.str();
}

std::string handle(const std::string& line) {
    const std::vector<std::string> parts = split(line, '|');
    std::istringstream head(parts[0]);
    std::string op;
    head >> op;
    Data data = read_data(parts);
    const double* weights = data.w.empty() ? nullptr : data.w.data();
    Workspace work;
    if (op == "fit") {
        std::string method, loss, rest;
        FitOptions options;
        head >> method >> loss;
        std::getline(head, rest);
        const std::vector<double> numbers = parse_numbers(rest);
        if (numbers.size() != 4 && numbers.size() != 7) return "failure fit takes 4 or 7 numbers";
        options.method = method_of(method);
        options.loss = loss_of(loss);
        options.f_scale = numbers[0];
        options.radius = numbers[1];
        options.max_iter = static_cast<int>(numbers[2]);
        options.tol = numbers[3];
        if (numbers.size() == 7) {
            options.has_init = true;
            for (int i = 0; i < 3; ++i) options.init[i] = numbers[4 + i];
        }
        std::vector<std::uint8_t> inliers(static_cast<std::size_t>(data.points.n), 2);
        const FitResult r = fit(data.points, weights, options, work, inliers.data());
        std::string text = describe(r);
        if (options.loss == Loss::tukey) {
            text += " inliers=";
            for (std::uint8_t flag : inliers) text += static_cast<char>('0' + flag);
        }
        return text;
    }
    if (op == "arc") {
        std::string rest;
        std::getline(head, rest);
        const std::vector<double> center = parse_numbers(rest);
        if (center.size() != 2) return "failure arc takes 2 numbers";
        const double cx = center[0], cy = center[1];
        const Arc arc = arc_coverage(data.points, weights, nullptr, cx, cy, work);
        return hex(arc.start) + " " + hex(arc.end) + " " + hex(arc.fraction);
    }
    if (op == "repeat") {
        int k = 0;
        std::string method;
        head >> k >> method;
        FitOptions options;
        options.method = method_of(method);
        const std::string first = describe(fit(data.points, weights, options, work, nullptr));
        for (int i = 1; i < k; ++i) {
            if (describe(fit(data.points, weights, options, work, nullptr)) != first) return "differs";
        }
        return "same";
    }
    return "failure unknown operation " + op;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << handle(line) << '\n';
    }
    return 0;
}
