#pragma once

namespace qv_core {

// Builds one visitor for std::visit from several lambdas.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace qv_core
