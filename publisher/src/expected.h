// Expected<T, E>: a step's value, or the failure that ends it. The publisher's internal steps
// return it in place of exceptions; the names follow std::expected, so the two read alike.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "site_publisher/deploy_result.h"

namespace korimbel {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

// The failure side, for `return failed(result);`.
template <class E>
Unexpected<std::decay_t<E>> failed(E&& error) {
  return {std::forward<E>(error)};
}

// Most steps of a flow end the run with the result they made: that is the default failure.
template <class T, class E = DeployResult>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}
  // A failure of the default kind converts as it is: `return run.log.fail(...)`.
  Expected(E failure) requires(!std::is_constructible_v<T, E>)
      : state_(std::in_place_index<1>, std::move(failure)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// A step that gives nothing back but may fail.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> failure) : error_(std::move(failure.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace korimbel
