// Typed tests over the two element types of the engines: one test body, one instance per
// type, each instance keeping the random seed its problems are drawn with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "engines/engine.hpp"

namespace vireon_test {

using FloatAndDouble = ::testing::Types<float, double>;

struct ElementTypeName {
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, float> ? "float" : "double";
    }
};

template <class T>
constexpr unsigned seed_for(unsigned float_seed, unsigned double_seed) {
    return std::is_same_v<T, float> ? float_seed : double_seed;
}

// run.operator()<T, Model>() for both element types and all four models, float first.
template <class Run>
void for_each_type_and_model(Run&& run) {
    using vireon::DpModel;
    run.template operator()<float, DpModel::NwLinear>();
    run.template operator()<float, DpModel::SwLinear>();
    run.template operator()<float, DpModel::NwAffine>();
    run.template operator()<float, DpModel::SwAffine>();
    run.template operator()<double, DpModel::NwLinear>();
    run.template operator()<double, DpModel::SwLinear>();
    run.template operator()<double, DpModel::NwAffine>();
    run.template operator()<double, DpModel::SwAffine>();
}

}  // namespace vireon_test

// A typed suite over float and double, named by element type.
#define VIREON_FLOAT_DOUBLE_SUITE(suite)   \
    template <class T>                     \
    class suite : public ::testing::Test {}; \
    TYPED_TEST_SUITE(suite, ::vireon_test::FloatAndDouble, ::vireon_test::ElementTypeName)
