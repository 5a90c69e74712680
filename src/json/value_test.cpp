/*
 * Checks the JSON value tree through its public interface: values of the seven kinds are built,
 * then read back through the accessors, find and operator==. Two tests walk a table of rows in one
 * loop; the third fills a large Object and looks up present and absent keys.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace brenvale::json {
namespace {

using Kind = JsonValue::Kind;

TEST(JsonValue, AccessorsAnswerOnlyForTheirKind) {
    struct Row {
        JsonValue value;
        Kind kind;
    };
    const Row rows[] = {
        {JsonValue(JsonValue::Array{JsonValue()}), Kind::Array},
        {JsonValue(JsonValue::Object{{"a", JsonValue(1.0)}}), Kind::Object},
        {JsonValue(std::string("text")), Kind::String},
        {JsonValue(2.5), Kind::Number},
        {JsonValue::boolean(true), Kind::True},
        {JsonValue::boolean(false), Kind::False},
        {JsonValue(), Kind::Null},
    };
    for (const Row& row : rows) {
        // A scoped enum has no stream output, so a failure prints its number, such as 3 for
        // Number.
        const int k = static_cast<int>(row.kind);
        EXPECT_EQ(row.value.kind(), row.kind) << k;
        EXPECT_EQ(row.value.as_array() != nullptr, row.kind == Kind::Array) << k;
        EXPECT_EQ(row.value.as_object() != nullptr, row.kind == Kind::Object) << k;
        EXPECT_EQ(row.value.as_string() != nullptr, row.kind == Kind::String) << k;
        EXPECT_EQ(row.value.as_number().has_value(), row.kind == Kind::Number) << k;
        // True for the Object row because its one key is "a"; the other rows get nullptr for not
        // being Objects.
        EXPECT_EQ(row.value.find("a") != nullptr, row.kind == Kind::Object) << k;
    }
    EXPECT_EQ(*rows[2].value.as_string(), "text");
    // An empty optional compares unequal to a number, so a wrong kind fails here without being
    // dereferenced.
    EXPECT_EQ(rows[3].value.as_number(), 2.5);
    EXPECT_EQ(rows[1].value.find("a")->as_number(), 1.0);
}

TEST(JsonValue, ObjectFindsEveryKeyAndNoOther) {
    JsonValue::Object entries;
    for (int i = 0; i < 2000; ++i)
        entries.emplace("key" + std::to_string(i), JsonValue(static_cast<double>(i)));
    const JsonValue object(std::move(entries));
    for (int i = 0; i < 2000; ++i) {
        const std::string key = "key" + std::to_string(i);
        const JsonValue* v = object.find(key);
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(v->as_number(), static_cast<double>(i)) << key;
    }
    EXPECT_EQ(object.find("key2000"), nullptr);
    EXPECT_EQ(object.find(""), nullptr);
    // The explicit length keeps the NUL in the key: four characters and the NUL make 5. Without it
    // the view would end at "key1", which is present.
    EXPECT_EQ(object.find(std::string_view("key1\0", 5)), nullptr);
}

TEST(JsonValue, EqualityIsDeep) {
    using A = JsonValue::Array;
    using O = JsonValue::Object;
    auto num = [](double d) { return JsonValue(d); };
    struct Row {
        JsonValue a, b;
        bool equal;
    };
    // Row 2 inserts the same entries in opposite order and row 3 lacks one. Rows 4 to 6 pair
    // different alternatives, unequal even when both are empty or read alike.
    const Row rows[] = {
        {JsonValue(A{num(1), JsonValue(O{{"x", JsonValue()}})}), JsonValue(A{num(1), JsonValue(O{{"x", JsonValue()}})}),
         true},
        {JsonValue(A{num(1), JsonValue(O{{"x", JsonValue()}})}), JsonValue(A{num(1), JsonValue(O{{"y", JsonValue()}})}),
         false},
        {JsonValue(O{{"a", num(1)}, {"b", num(2)}}), JsonValue(O{{"b", num(2)}, {"a", num(1)}}), true},
        {JsonValue(O{{"a", num(1)}}), JsonValue(O{{"a", num(1)}, {"b", num(2)}}), false},
        {JsonValue(A{}), JsonValue(O{}), false},
        {JsonValue::boolean(true), JsonValue::boolean(false), false},
        {JsonValue(std::string("1")), num(1), false},
        {num(std::numeric_limits<double>::infinity()), num(std::numeric_limits<double>::infinity()), true},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(rows[i].a == rows[i].b, rows[i].equal) << "row " << i;
}

} // namespace
} // namespace brenvale::json
