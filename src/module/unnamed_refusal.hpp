#pragma once
// Refusals of helpers that many calls share and that cannot know which call they
// serve (the algebra's index, slice and operand-length checks, reached from dozens of
// methods and operators). The front every call passes through (bind_guard.cpp) opens
// their message with the name of the call made; they reach Python as the exception
// their base maps to. Helpers that one caller, or a few, reach take the call's name
// as an argument instead.
#include <stdexcept>

namespace geovex {

template <class Base>
class unnamed_refusal : public Base {
public:
    using Base::Base;
};

using unnamed_index_refusal = unnamed_refusal<std::out_of_range>;     // IndexError
using unnamed_value_refusal = unnamed_refusal<std::invalid_argument>;  // ValueError

}  // namespace geovex
