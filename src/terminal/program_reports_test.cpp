/*
 * Feeds report strings to stores and checks what parse announces, which records remain and which
 * one decides. The tests build up state report by report, so the order of the calls matters within
 * a test. Stores are local to a test, and the malformed reports each get a new one.
 */
#include "terminal/program_reports.h"

#include <gtest/gtest.h>

namespace vexa::terminal {
namespace {

using S = TerminalProgramStatus;

TEST(TerminalProgramReports, announcesBlockedAndFinishedChanges) {
    TerminalProgramReports r;
    // Working is recorded but not announced, whether or not it is a change.
    EXPECT_EQ(r.parse("state=working:id=a"), std::nullopt);
    EXPECT_EQ(r.parse("state=blocked:kind=question:id=a"), S::question);
    EXPECT_EQ(r.parse("state=blocked:kind=question:id=a"), std::nullopt);  // no change
    EXPECT_EQ(r.parse("state=done:id=a"), std::nullopt);                   // done of a sub-task: kept, not announced
    // Still one record: the three reports so far share the id "a" and replaced one another.
    EXPECT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.parse("state=done"), S::done);
    EXPECT_EQ(r.parse("state=blocked:id=b"), S::waiting);
    // An unknown kind falls back to waiting instead of spoiling the report.
    EXPECT_EQ(r.parse("state=blocked:kind=other:id=c"), S::waiting);
    EXPECT_EQ(r.parse("state=sleeping"), std::nullopt);
    // The root, "a", "b" and "c"; the unknown state "sleeping" added nothing.
    EXPECT_EQ(r.records.size(), 4u);
}

TEST(TerminalProgramReports, treeDecidingRecordAndClearing) {
    TerminalProgramReports r;
    r.parse("state=blocked:id=a/b");
    r.parse("state=working:id=a:app=codex:title=QnVpbGRpbmc");  // "Building", padding left out
    // Blocked outranks working, although "a" reported later.
    EXPECT_EQ(r.current()->id, "a/b");
    // "a/b" has no app or title of its own, so both come from its parent "a".
    EXPECT_EQ(r.currentValue(TerminalProgramReports::Field::app), "codex");
    EXPECT_EQ(r.currentValue(TerminalProgramReports::Field::title), "Building");
    // Clearing "a" takes "a/b" with it.
    r.parse("state=clear:id=a");
    EXPECT_TRUE(r.empty());
    r.parse("state=working:id=x");
    r.parse("state=idle");
    // Without an id, clear removes the root and "x" alike.
    r.parse("state=clear");
    EXPECT_TRUE(r.empty());
}

TEST(TerminalProgramReports, rejectsMalformedReportsWhole) {
    const std::vector<std::string> rejected = {
        "state=working:id=a//b",                     // empty segment
        "state=working:id=a/b/c/d/e/f/g/h/i",        // nine segments
        "state=working:id=" + std::string(33, 'x'),  // long segment
        "state=working:abcdefghijklmnopq=1",         // 17-letter key
        "state=working:id=a b",                      // id outside the value set
        "state=working:title=QnVp=ZGluZw==",         // "=" inside
        "state=working:title=YQoK",                  // "a\n\n": a line break
        "state=working:" + std::string(4090, 'x'),   // too long
        "id=a",                                      // no state
        "state=working:id=a\n",                      // a line break is no blank
    };
    for (const auto& report : rejected) {
        TerminalProgramReports r;
        r.parse(report);
        // The store was new, so an empty one proves that the report left nothing behind.
        EXPECT_TRUE(r.empty()) << report;
    }
    TerminalProgramReports skipped;
    skipped.parse("state=working:Kind=x:note=a b:id=k");  // upper-case key and unknown key with a space: skipped
    ASSERT_EQ(skipped.records.size(), 1u);
    EXPECT_EQ(skipped.records[0].id, "k");
    // Blanks around keys and values are trimmed; a state ending in a line break is no state.
    TerminalProgramReports blanks;
    // The no-break space before "codex" counts as a blank too.
    EXPECT_EQ(blanks.parse(" state = done \t: app =\u00a0codex "), TerminalProgramStatus::done);
    ASSERT_EQ(blanks.records.size(), 1u);
    EXPECT_EQ(blanks.records[0].app, "codex");
    TerminalProgramReports broken;
    EXPECT_EQ(broken.parse("state=done\n"), std::nullopt);
    EXPECT_TRUE(broken.empty());
}

TEST(TerminalProgramReports, oldestDropsAtTheLimitAndFinishedFilters) {
    TerminalProgramReports r;
    // Reports t0 to t256, one more than the limit of 256, so t0 is evicted and t1 becomes the
    // oldest.
    for (int i = 0; i < 257; ++i) r.parse("state=working:id=t" + std::to_string(i));
    EXPECT_EQ(r.records.size(), 256u);
    EXPECT_EQ(r.records.front().id, "t1");
    r.parse("state=done:id=t5");
    r.parse("state=error:id=t6");
    r.removeFinished();
    // 256 less the finished t5 and t6. Updating those two evicted nothing, because each replaced
    // its own record.
    EXPECT_EQ(r.records.size(), 254u);
    r.parse("state=done:id=t7");
    r.keepFinished();
    // Only t7 is finished by now; all the working records go.
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.current()->status, S::done);
}

TEST(TerminalProgramReports, agentNames) {
    TerminalProgramReports claude, codex, none;
    claude.parse("state=working:app=claude-code");
    codex.parse("state=working:app=codex");
    EXPECT_EQ(claude.agentName("2.1.4"), "claude");
    // Two runs of digits are no version here, so the process name stays as it is.
    EXPECT_EQ(claude.agentName("2.1"), "2.1");
    EXPECT_EQ(claude.agentName("node"), "claude");
    EXPECT_EQ(codex.agentName("node"), "codex");
    // With no app reported, even a runtime keeps its own name.
    EXPECT_EQ(none.agentName("node"), "node");
}

}  // namespace
}  // namespace vexa::terminal
