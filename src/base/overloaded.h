#pragma once
// One visitor of a variant made of several lambdas: std::visit(Overloaded{[](A&) {...}, [](B&) {...}}, v).

namespace vexa {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace vexa
