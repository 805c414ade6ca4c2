// Objects of many members: a repeated key is found wherever it stands, by
// the fast reader and by the reference reader it leaves hard texts to, in
// small objects and in ones past the first few members; a member that is
// allowed to repeat keeps its first place and takes its last value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/strict_json.h"

using namespace kelo;

namespace {

// An object of `members` members "k0", "k1", ... of value i, with key
// "k<repeated>" given a second time (value -1) after member `after`
// (no repeat for a negative `repeated`). `hard` ends the object with a
// number the fast reader leaves to the reference reader.
std::string object_text(int members, int repeated, int after, bool hard) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
        if (i > 0) text += ',';
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
        if (i == after && repeated >= 0) text += ",\"k" + std::to_string(repeated) + "\":-1";
    }
    if (hard) text += ",\"tiny\":1e-400";
    return text + "}";
}

// What object_text reads as with repeats allowed, members in their order.
using Members = std::vector<std::pair<std::string, Value>>;
Members expected(int members, int repeated, bool hard) {
    Members out;
    for (int i = 0; i < members; ++i) out.emplace_back("k" + std::to_string(i), i == repeated ? -1 : i);
    if (hard) out.emplace_back("tiny", 0.0);
    return out;
}

Members members_of(const Value& v) {
    Members out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
}

nlohmann::json as_sorted(const Members& members) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

}  // namespace

TEST(StrictJsonObjects, RepeatedKeysAnywhereInSmallAndLargeObjects) {
    struct Case {
        int members, repeated, after;
    };
    // Around the few members found by a scan (8), and well past them; the
    // repeat of the first, a middle and the last key, at once or far later.
    const Case cases[] = {
        {2, 0, 0},   {7, 6, 6},       {8, 0, 6},       {8, 7, 7},        {9, 3, 8},      {9, 8, 8},
        {17, 1, 16}, {64, 31, 32},    {65, 0, 64},     {300, 299, 299},  {300, 5, 250},  {5000, 0, 4999},
        {5000, 4999, 4999}, {5000, 2500, 2500}, {5000, 1234, 4000},
    };
    json::StrictOptions refuse;
    refuse.reject_duplicate_keys = true;
    for (const auto& c : cases) {
        for (const bool hard : {false, true}) {
            const std::string text = object_text(c.members, c.repeated, c.after, hard);
            const std::string what = text.substr(0, 60) + ", " + std::to_string(c.members) + " members, k" +
                                     std::to_string(c.repeated) + " again after k" + std::to_string(c.after) +
                                     (hard ? ", by the reference reader" : "");
            const std::string refusal = "duplicate field `k" + std::to_string(c.repeated) + "`";

            auto ordered = json::parse_strict_ordered(text, refuse);
            ASSERT_FALSE(ordered.ok()) << what;
            EXPECT_EQ(ordered.error(), refusal) << what;
            auto sorted = json::parse_strict(text, refuse);
            ASSERT_FALSE(sorted.ok()) << what;
            EXPECT_EQ(sorted.error(), refusal) << what;

            auto later_wins = json::parse_strict_ordered(text);
            ASSERT_TRUE(later_wins.ok()) << what << ": " << later_wins.error();
            const Members want = expected(c.members, c.repeated, hard);
            EXPECT_TRUE(members_of(*later_wins) == want) << what;
            auto sorted_later_wins = json::parse_strict(text);
            ASSERT_TRUE(sorted_later_wins.ok()) << what;
            EXPECT_EQ(*sorted_later_wins, as_sorted(want)) << what;

            // Without a repeat every member is there, in its place.
            const std::string plain = object_text(c.members, -1, -1, hard);
            auto all = json::parse_strict_ordered(plain, refuse);
            ASSERT_TRUE(all.ok()) << what << ": " << all.error();
            EXPECT_TRUE(members_of(*all) == expected(c.members, -1, hard)) << what;
        }
    }
}

// Each object keeps its own members: the same keys in sibling and nested
// objects are no repeats, and a stored record refuses only its own.
TEST(StrictJsonObjects, EachObjectHasItsOwnKeys) {
    const std::string big = object_text(40, -1, -1, false);
    const std::string nested = "{\"a\":" + big + ",\"b\":" + big + ",\"c\":{\"inner\":" + big + "},\"k1\":" + big + "}";
    json::StrictOptions refuse;
    refuse.reject_duplicate_keys = true;
    for (const bool hard : {false, true}) {
        const std::string text = hard ? nested.substr(0, nested.size() - 1) + ",\"tiny\":1e-400}" : nested;
        auto ordered = json::parse_strict_ordered(text, refuse);
        ASSERT_TRUE(ordered.ok()) << ordered.error();
        EXPECT_EQ((*ordered)["c"]["inner"].size(), 40u);
        EXPECT_EQ((*ordered)["k1"]["k39"], 39);

        // A repeat inside a member's value: allowed in a record, where only
        // its own members may not repeat; refused at the top.
        const std::string inner_repeat = "{\"a\":" + object_text(40, 20, 39, hard) + ",\"b\":1}";
        auto record = json::parse_strict_record(inner_repeat);
        ASSERT_TRUE(record.ok()) << record.error();
        EXPECT_EQ((*record)["a"]["k20"], -1);
        EXPECT_EQ((*record)["a"].size(), 40u + (hard ? 1 : 0));
        auto top_repeat = json::parse_strict_record(object_text(40, 20, 39, hard));
        ASSERT_FALSE(top_repeat.ok());
        EXPECT_EQ(top_repeat.error(), "duplicate field `k20`");
    }
}
