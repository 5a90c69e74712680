// brenvale::json — the value tree built by the parser.
//
// A `JsonValue` is one of seven kinds: Array, Object, String, Number, True,
// False, Null. It owns its children; destroying a value destroys its subtree.
// Objects are hash maps with unique keys whose hash is keyed by a random value
// drawn once per process, so their iteration order is unspecified and changes
// from run to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace brenvale::json {

// Hash of Object keys: SipHash-1-3 under the per-process key. Transparent, so
// an Object can be searched with a std::string_view.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept;
};

class JsonValue {
public:
    // Numeric values follow the order of the kinds.
    enum class Kind : std::uint8_t { Array, Object, String, Number, True, False, Null };

    using Array = std::vector<JsonValue>;
    using Object = std::unordered_map<std::string, JsonValue, KeyHash, std::equal_to<>>;

    // Null.
    JsonValue() noexcept : v_(NullTag{}) {}
    explicit JsonValue(Array a) noexcept : v_(std::in_place_type<Array>, std::move(a)) {}
    explicit JsonValue(Object o) noexcept : v_(std::in_place_type<Object>, std::move(o)) {}
    explicit JsonValue(std::string s) noexcept : v_(std::in_place_type<std::string>, std::move(s)) {}
    explicit JsonValue(double d) noexcept : v_(std::in_place_type<double>, d) {}
    // True or False.
    [[nodiscard]] static JsonValue boolean(bool b) noexcept;

    // Out of line: keeps the alternatives' code in one place, and stops GCC 12
    // from warning falsely about freeing a short string's inline buffer where
    // values are moved through std::expected.
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

    // The content when the value is of that kind, nullptr (or nullopt) otherwise.
    [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
    [[nodiscard]] const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
    [[nodiscard]] const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
    [[nodiscard]] std::optional<double> as_number() const noexcept;

    // The entry of an Object under `key`; nullptr when absent or not an Object.
    [[nodiscard]] const JsonValue* find(std::string_view key) const noexcept;

    // Deep equality; Objects compare as maps, whatever their iteration order.
    friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept { return a.v_ == b.v_; }

private:
    struct TrueTag {
        friend bool operator==(TrueTag, TrueTag) = default;
    };
    struct FalseTag {
        friend bool operator==(FalseTag, FalseTag) = default;
    };
    struct NullTag {
        friend bool operator==(NullTag, NullTag) = default;
    };

    // Alternative index == Kind.
    std::variant<Array, Object, std::string, double, TrueTag, FalseTag, NullTag> v_;
};

} // namespace brenvale::json
