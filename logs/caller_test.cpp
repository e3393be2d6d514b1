#include "logs/caller.h"

#include <gtest/gtest.h>

namespace tillwork::logs {
namespace {

TEST(QualifiedName, DropsReturnTypeParametersAndBindings) {
  struct Case {
    std::string_view signature, want;
  } cases[] = {
      // a free function
      {"int main()", "main"},
      // a method with a template return type and a qualifier
      {"std::vector<std::__cxx11::basic_string<char> > ns::C<T>::m(int) const [with T = int]",
       "ns::C<T>::m"},
      // a constructor has no return type
      {"ns::C<T>::C() [with T = int]", "ns::C<T>::C"},
      // a static member template
      {"static std::map<int, int> ns::C<T>::t(U) [with U = double; T = int]", "ns::C<T>::t"},
      // an unnamed namespace
      {"void ns::{anonymous}::anon()", "ns::{anonymous}::anon"},
      // operators keep their symbol
      {"bool ns::C<T>::operator()(int) [with T = int]", "ns::C<T>::operator()"},
      {"bool ns::C<T>::operator<(const ns::C<T>&) const [with T = int]", "ns::C<T>::operator<"},
      {"D::operator int()", "D::operator int"},
      // lambdas inside a function
      {"ns::lam()::<lambda(int)>", "ns::lam::<lambda>"},
      {"ns::lam()::<lambda()>::<lambda()>", "ns::lam::<lambda>::<lambda>"},
      // a form it cannot take apart comes back whole
      {"void (* ns::fp(int))(int)", "void (* ns::fp(int))(int)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QualifiedName(c.signature), c.want) << c.signature;
  }
}

}  // namespace
}  // namespace tillwork::logs
