#pragma once
// Test programs are compiled a few at a time into one executable per area (a bundle), so
// the headers they share are parsed once per batch instead of once per program. The build
// includes this header first in every bundle source. It turns QtTest's QTEST_MAIN,
// QTEST_GUILESS_MAIN and QTEST_APPLESS_MAIN into an entry registered under the name of the
// file that uses it; a program with a main of its own writes
//
//   TESSARO_TEST_MAIN(int argc, char** argv) { ... }
//
// instead of `int main(...)`. The bundle's main (bundle_main.cpp) runs the entry named by
// its first argument, "test_store" for test_store.cpp, with the rest of the arguments and
// with that name as the program's name, so each entry runs as its own program did.
#include <QtTest>

namespace test_bundle {

using Entry = int (*)(int argc, char** argv);

// Registers the entry under the base name of `file` without its extension; called from
// static initialisers, before main.
bool add(const char* file, Entry entry);

// The arguments that start this same program again in a child process
// (QCoreApplication::applicationFilePath() with these runs the same entry).
QStringList childArguments();

}  // namespace test_bundle

// QtTest's QTRY_* wait five seconds for their condition unless told otherwise. A loaded
// machine running the sanitizer build can take longer than that for a step that takes a
// fraction of a second on a quiet one; the limit only ends a wait whose condition never
// comes, so the bundles give every such wait twenty seconds.
namespace test_bundle {
inline constexpr int kTryMs = 20'000;
}  // namespace test_bundle
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#undef QTRY_COMPARE_EQ
#undef QTRY_COMPARE_NE
#undef QTRY_COMPARE_LT
#undef QTRY_COMPARE_LE
#undef QTRY_COMPARE_GT
#undef QTRY_COMPARE_GE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, test_bundle::kTryMs)
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, test_bundle::kTryMs)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, test_bundle::kTryMs)
#define QTRY_COMPARE_EQ(left, right) QTRY_COMPARE_EQ_WITH_TIMEOUT(left, right, test_bundle::kTryMs)
#define QTRY_COMPARE_NE(left, right) QTRY_COMPARE_NE_WITH_TIMEOUT(left, right, test_bundle::kTryMs)
#define QTRY_COMPARE_LT(left, right) QTRY_COMPARE_LT_WITH_TIMEOUT(left, right, test_bundle::kTryMs)
#define QTRY_COMPARE_LE(left, right) QTRY_COMPARE_LE_WITH_TIMEOUT(left, right, test_bundle::kTryMs)
#define QTRY_COMPARE_GT(left, right) QTRY_COMPARE_GT_WITH_TIMEOUT(left, right, test_bundle::kTryMs)
#define QTRY_COMPARE_GE(left, right) QTRY_COMPARE_GE_WITH_TIMEOUT(left, right, test_bundle::kTryMs)

#define TESSARO_TEST_CAT2(a, b) a##b
#define TESSARO_TEST_CAT(a, b) TESSARO_TEST_CAT2(a, b)
#define TESSARO_TEST_ENTRY_N(n)                                              \
  static int TESSARO_TEST_CAT(tessaroTestEntry, n)(int, char**);             \
  [[maybe_unused]] static const bool TESSARO_TEST_CAT(tessaroTestAdded, n) = \
      test_bundle::add(__FILE__, &TESSARO_TEST_CAT(tessaroTestEntry, n));    \
  static int TESSARO_TEST_CAT(tessaroTestEntry, n)

#define TESSARO_TEST_MAIN TESSARO_TEST_ENTRY_N(__COUNTER__)

// QtTest's own main, as a registered entry (the body is QtTest's, without the source path
// that only QFINDTESTDATA reads: it is the build folder's absolute path, and would keep the
// compiler cache of one clone from serving another).
#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...)                            \
  TESSARO_TEST_MAIN(int argc, char* argv[]) {                          \
    TESTLIB_SELFCOVERAGE_START(#TestObject)                            \
    QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>(); \
    __VA_ARGS__                                                        \
    TestObject tc;                                                     \
    return QTest::qExec(&tc, argc, argv);                              \
  }
