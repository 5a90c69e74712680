/*
 * Defines how JSON values are copied, moved and looked up; find goes through as_object, then
 * searches with the string_view itself, building no std::string.
 */
#include "json/value.hpp"

#include "text/siphash.hpp"

namespace brenvale::json {

std::size_t KeyHash::operator()(std::string_view key) const noexcept {
    return static_cast<std::size_t>(text::keyed_hash(key));
}

JsonValue::JsonValue(const JsonValue& other) = default;
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
    // Copying first lets a value be assigned from its own descendant: the source is duplicated
    // before the old subtree holding it is destroyed. A copy that throws leaves the target
    // unchanged.
    JsonValue copy(other);
    v_ = std::move(copy.v_);
    return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue JsonValue::boolean(bool b) noexcept {
    JsonValue v;
    if (b)
        v.v_.emplace<TrueTag>();
    else
        v.v_.emplace<FalseTag>();
    return v;
}

std::optional<double> JsonValue::as_number() const noexcept {
    if (const double* d = std::get_if<double>(&v_))
        return *d;
    return std::nullopt;
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
    const Object* object = as_object();
    if (object == nullptr)
        return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

} // namespace brenvale::json
