#pragma once

// The method table a receiver offers for registration. A receiver type lists
// its methods once:
//
//   static std::vector<corvel::MethodDesc> MethodTable() {
//     return {corvel::Method("Order", &TillDesk::Order)};
//   }
//
// Each entry describes the method's signature so the server can check it, and
// carries the glue that calls it. A served method has the form
//
//   base::Status Name(const corvel::Context&, const Arg&, Reply*)
//
// with Protocol Buffers messages for Arg and Reply; a Reply that is an empty
// struct is a dummy reply (no body is ever encoded). Non-const methods need the
// receiver by reference (a std::shared_ptr<T>); const methods are served from a
// std::shared_ptr<const T> too.

#include <cxxabi.h>
#include <google/protobuf/message_lite.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "corvel/codec.h"
#include "corvel/context.h"
#include "platform/base/error.h"

namespace corvel {

// One call in progress: its argument and reply.
class methodCall {
 public:
  virtual ~methodCall() = default;
  [[nodiscard]] virtual base::Status DecodeArg(const Codec& c, std::string_view body) = 0;
  [[nodiscard]] virtual base::Status Call(const Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<std::string> EncodeReply(const Codec& c) = 0;
};

struct MethodDesc {
  std::string name;
  bool needsReference = false;  // callable only through a mutable receiver
  int numIn = 0;                // inputs, counting the receiver
  bool contextFirst = false;
  std::string argType;
  bool argExported = false;
  std::string replyType;
  bool replyIsPointer = false;
  bool replyExported = false;
  int numOut = 0;
  std::string outType;  // the single result's type
  bool outIsError = false;
  bool dummyReply = false;
  // A new call on the receiver; empty when the signature cannot be served.
  std::function<std::unique_ptr<methodCall>(const void* rcvr)> newCall;
};

namespace methoddetail {

template <class T>
std::string Demangle() {
  int status = 0;
  char* p = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string s = status == 0 && p != nullptr ? p : typeid(T).name();
  std::free(p);
  return s;
}

template <class T>
constexpr bool IsProto = std::is_base_of_v<google::protobuf::MessageLite, T>;

// The name the logs give a type, and whether it counts as exported (a public
// name, upper case first, or a built-in type).
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeName<std::remove_pointer_t<U>>();
  } else if constexpr (IsProto<U>) {
    return U::default_instance().GetTypeName();
  } else if constexpr (std::is_same_v<U, Context>) {
    return "corvel.Context";
  } else if constexpr (std::is_same_v<U, base::Status>) {
    return "error";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else {
    return Demangle<U>();
  }
}

template <class T>
bool Exported() {
  using U = std::remove_cvref_t<std::remove_pointer_t<std::remove_cvref_t<T>>>;
  if constexpr (std::is_fundamental_v<U> || std::is_same_v<U, std::string>) {
    return true;
  } else {
    std::string name = TypeName<U>();
    size_t cut = name.find_last_of(".:");
    char first = name[cut == std::string::npos ? 0 : cut + 1];
    return std::isupper(static_cast<unsigned char>(first)) != 0;
  }
}

template <class R>
struct Results {
  static constexpr int count = 1;
};
template <>
struct Results<void> {
  static constexpr int count = 0;
};
template <class... R>
struct Results<std::tuple<R...>> {
  static constexpr int count = sizeof...(R);
};

template <class A>
using Stored = std::remove_cvref_t<std::remove_pointer_t<std::remove_cvref_t<A>>>;

template <class A>
decltype(auto) Pass(Stored<A>& v) {
  if constexpr (std::is_pointer_v<std::remove_cvref_t<A>>) {
    return &v;
  } else {
    return (v);
  }
}

template <class C, class Arg, class Reply, class Fn>
class call final : public methodCall {
 public:
  call(C* rcvr, Fn fn) : rcvr_(rcvr), fn_(fn) {}

  base::Status DecodeArg(const Codec& c, std::string_view body) override {
    if constexpr (IsProto<Stored<Arg>>) {
      return c.Decode(body, &arg_);
    } else {
      return base::Fail("codec: " + TypeName<Arg>() + " is not a protocol buffers message");
    }
  }

  base::Status Call(const Context& ctx) override {
    return (rcvr_->*fn_)(ctx, Pass<Arg>(arg_), &reply_);
  }

  base::Result<std::string> EncodeReply(const Codec& c) override {
    if constexpr (IsProto<Reply>) {
      return c.Encode(reply_);
    } else {
      return base::Fail("codec: " + TypeName<Reply>() + " is not a protocol buffers message");
    }
  }

 private:
  C* rcvr_;
  Fn fn_;
  Stored<Arg> arg_{};
  Reply reply_{};
};

template <class C, bool IsConst, class R, class... A, class Fn>
MethodDesc Describe(std::string name, Fn fn) {
  MethodDesc d;
  d.name = std::move(name);
  d.needsReference = !IsConst;
  d.numIn = 1 + static_cast<int>(sizeof...(A));
  d.numOut = Results<R>::count;
  if constexpr (!std::is_void_v<R>) d.outType = TypeName<R>();
  d.outIsError = std::is_same_v<R, base::Status>;
  if constexpr (sizeof...(A) == 3) {
    using Ctx = std::tuple_element_t<0, std::tuple<A...>>;
    using Arg = std::tuple_element_t<1, std::tuple<A...>>;
    using Rep = std::tuple_element_t<2, std::tuple<A...>>;
    d.contextFirst = std::is_same_v<std::remove_cvref_t<Ctx>, Context> &&
                     (!std::is_reference_v<Ctx> || std::is_const_v<std::remove_reference_t<Ctx>>);
    d.argType = TypeName<Arg>();
    d.argExported = Exported<Arg>();
    d.replyType = TypeName<Rep>();
    d.replyIsPointer = std::is_pointer_v<std::remove_cvref_t<Rep>>;
    d.replyExported = Exported<Rep>();
    if constexpr (std::is_pointer_v<std::remove_cvref_t<Rep>>) {
      using Target = std::remove_pointer_t<std::remove_cvref_t<Rep>>;
      if constexpr (!std::is_const_v<Target> && std::is_default_constructible_v<Target> &&
                    std::is_default_constructible_v<Stored<Arg>> &&
                    std::is_same_v<R, base::Status> &&
                    std::is_same_v<std::remove_cvref_t<Ctx>, Context>) {
        d.dummyReply = std::is_empty_v<Target>;
        d.newCall = [fn](const void* rcvr) -> std::unique_ptr<methodCall> {
          using Recv = std::conditional_t<IsConst, const C, C>;
          return std::make_unique<call<Recv, Arg, Target, Fn>>(
              const_cast<Recv*>(static_cast<const C*>(rcvr)), fn);
        };
      }
    }
  }
  return d;
}

}  // namespace methoddetail

// An entry of a method table.
template <class C, class R, class... A>
MethodDesc Method(std::string name, R (C::*fn)(A...)) {
  return methoddetail::Describe<C, false, R, A...>(std::move(name), fn);
}
template <class C, class R, class... A>
MethodDesc Method(std::string name, R (C::*fn)(A...) const) {
  return methoddetail::Describe<C, true, R, A...>(std::move(name), fn);
}

}  // namespace corvel
