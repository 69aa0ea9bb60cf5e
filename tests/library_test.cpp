// The static library as code that links it meets it: it defines only the project's own names,
// so a consumer's test with a `logged_in` or `find_session` of its own links beside it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// Every defined global symbol of the archive, demangled, with its nm type letter.
std::vector<std::string> defined_symbols() {
  std::vector<std::string> symbols;
  const std::string command =
      "nm -C --defined-only --extern-only " + quoted(VESSA_LIBRARY_PATH) + " 2>&1";
  for (const std::string &text : lines_of(run_output(command).out)) {
    // "0000000000000000 T name": address, type, then the (demangled) name with its spaces.
    if (text.size() < 20 || text[16] != ' ' || text[18] != ' ') continue;
    symbols.push_back(text.substr(17));
  }
  return symbols;
}

bool starts_with(const std::string &name, const char *prefix) {
  return name.compare(0, strlen(prefix), prefix) == 0;
}

// symbol: the nm type letter, a space, the name. An unoptimised build also keeps weak copies of
// the C++ standard library's inline functions (std::atomic's members, say); the linker merges
// them with a consumer's own copies, so they can never clash.
bool ours(const std::string &symbol) {
  const std::string name = symbol.substr(2);
  for (const char *prefix : {"vessa_", "mock_", "vessa::"}) {
    if (starts_with(name, prefix)) return true;
  }
  const bool weak = symbol[0] == 'W' || symbol[0] == 'V';
  return weak && (starts_with(name, "std::") || starts_with(name, "__gnu_cxx::"));
}

}  // namespace

TEST(Library, DefinesOnlyItsOwnNames) {
#ifdef VESSA_SANITIZED
  GTEST_SKIP() << "a sanitizer build adds symbols of its own (__odr_asan.*)";
#endif
  const std::vector<std::string> symbols = defined_symbols();
  // The token's operations and the support library's functions are all there.
  bool saw_token = false, saw_support = false, saw_namespace = false;
  for (const std::string &symbol : symbols) {
    const std::string name = symbol.substr(2);
    saw_token |= name == "mock_C_OpenSession";
    saw_support |= name == "vessa_dict_set";
    saw_namespace |= name.rfind("vessa::token::the_sessions", 0) == 0;
    EXPECT_TRUE(ours(symbol)) << symbol;
  }
  EXPECT_TRUE(saw_token && saw_support && saw_namespace) << symbols.size() << " symbols";
}
