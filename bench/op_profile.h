// A per-operator profile of the graphs a session computes: the scheduler's
// evaluation callback asks for every node, so the graph runs node by node and
// each node's wall time is booked by its ggml operation and by the part of
// the graph it belongs to (the next dump-named node it leads to, with layer
// numbers folded: "enc.block.#.out"). Node-by-node computing adds a sync per
// node, so the shares matter more than the total.
#pragma once

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace ravlin::bench {

class OpProfile {
public:
    // Nodes are booked only while `gate` says so (always when empty).
    explicit OpProfile(std::function<bool()> gate = {}) : gate_(std::move(gate)) {}

    // Installs the profile on `sched` until remove().
    void install(ggml_backend_sched_t sched) {
        sched_ = sched;
        if (sched_) ggml_backend_sched_set_eval_callback(sched_, &OpProfile::callback, this);
    }
    // `current` is the scheduler the session holds now: the one installed on
    // may have been freed by the run.
    void remove(ggml_backend_sched_t current) {
        if (sched_ && sched_ == current) ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
        sched_ = nullptr;
        close_part("(tail)");
    }

    struct Cost {
        double us = 0;
        int64_t count = 0;
    };
    const std::map<std::string, Cost>& by_op() const { return ops_; }
    const std::map<std::string, Cost>& by_part() const { return parts_; }
    const std::map<std::string, Cost>& by_op_in_part() const { return op_parts_; }
    // By part, operation and the extents of the result and its first two sources.
    const std::map<std::string, Cost>& by_node() const { return nodes_; }
    double total_us() const {
        double s = 0;
        for (const auto& [k, c] : ops_) s += c.us;
        return s;
    }

    // The `top` largest entries of `costs`, largest first.
    static std::vector<std::pair<std::string, Cost>> top(const std::map<std::string, Cost>& costs, size_t top) {
        std::vector<std::pair<std::string, Cost>> v(costs.begin(), costs.end());
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.us > b.second.us; });
        if (v.size() > top) v.resize(top);
        return v;
    }

    // The part a dump name stands for: digit runs folded to '#'.
    static std::string part_of(const char* name) {
        std::string s;
        for (const char* p = name; *p; ++p) {
            if (std::isdigit(static_cast<unsigned char>(*p))) {
                if (s.empty() || s.back() != '#') s += '#';
            } else {
                s += *p;
            }
        }
        return s;
    }

    // True for names a graph gave its stages (not ggml's derived names).
    static bool is_stage_name(const char* name) {
        return name && *name && !std::strchr(name, '(') && !std::strchr(name, ' ') && std::strncmp(name, "node_", 5) &&
               std::strncmp(name, "leaf_", 5);
    }

private:
    using Clock = std::chrono::steady_clock;

    static bool callback(ggml_tensor* t, bool ask, void* user) {
        auto* self = static_cast<OpProfile*>(user);
        if (ask) {
            self->t0_ = Clock::now();
            return true;
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - self->t0_).count();
        if (self->gate_ && !self->gate_()) return true;
        const std::string op = t->op == GGML_OP_UNARY ? std::string("UNARY:") + ggml_unary_op_name(ggml_get_unary_op(t))
                                                      : std::string(ggml_op_name(t->op));
        Cost& c = self->ops_[op];
        c.us += us, ++c.count;
        self->pending_.push_back({op + " " + shapes(t), us});
        if (is_stage_name(t->name)) self->close_part(part_of(t->name));
        return true;
    }

    static std::string extents(const ggml_tensor* t) {
        std::string s = ggml_type_name(t->type);
        for (int i = 0; i < 4 && (i < 2 || t->ne[i] > 1); ++i) {
            s += i ? "x" : " ";
            s += std::to_string(t->ne[i]);
        }
        return s;
    }
    static std::string shapes(const ggml_tensor* t) {
        std::string s = "[";
        s += extents(t);
        s += "]";
        for (int i = 0; i < 2 && t->src[i]; ++i) {
            s += i ? ", " : " <- ";
            s += extents(t->src[i]);
        }
        return s;
    }

    void close_part(const std::string& part) {
        for (const auto& [node, us] : pending_) {
            Cost& p = parts_[part];
            p.us += us, ++p.count;
            Cost& q = op_parts_[part + " " + node.substr(0, node.find(' '))];
            q.us += us, ++q.count;
            Cost& r = nodes_[part + " " + node];
            r.us += us, ++r.count;
        }
        pending_.clear();
    }

    std::function<bool()> gate_;
    ggml_backend_sched_t sched_ = nullptr;
    Clock::time_point t0_;
    std::vector<std::pair<std::string, double>> pending_;
    std::map<std::string, Cost> ops_, parts_, op_parts_, nodes_;
};

// The matrix-product work of the graphs a scheduler computes: the evaluation
// callback is asked for every node and observes none, so the graph runs as
// usual while the products' FLOP (2 x inner extent x result elements) add up.
class ProductCount {
public:
    explicit ProductCount(std::function<bool()> gate = {}) : gate_(std::move(gate)) {}

    void install(ggml_backend_sched_t sched) {
        sched_ = sched;
        if (sched_) ggml_backend_sched_set_eval_callback(sched_, &ProductCount::callback, this);
    }
    void remove(ggml_backend_sched_t current) {
        if (sched_ && sched_ == current) ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
        sched_ = nullptr;
    }
    double flop() const { return flop_; }

    static double node_flop(const ggml_tensor* t) {
        return t->op == GGML_OP_MUL_MAT ? 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t))
                                        : 0.0;
    }

private:
    static bool callback(ggml_tensor* t, bool ask, void* user) {
        auto* self = static_cast<ProductCount*>(user);
        if (ask && (!self->gate_ || self->gate_())) self->flop_ += node_flop(t);
        return false;
    }

    std::function<bool()> gate_;
    ggml_backend_sched_t sched_ = nullptr;
    double flop_ = 0.0;
};

}  // namespace ravlin::bench
