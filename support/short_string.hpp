// ShortString: the system's text value. One length byte and at most 255 bytes;
// every append, assignment or concatenation cuts whatever would lie beyond byte 255.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Keeps text inside the object itself, in a fixed buffer plus a length, so copying a value needs
// no allocation. New text enters through Assign, which the converting constructors and assignments
// share, or through the two Append functions behind += and +; these clamp before they copy. Erase,
// Truncate and clear only lower the length. Searches, comparisons and Substr work on view(), which
// covers just the first len_ bytes, so whatever an earlier, longer text left behind it never
// shows.
class ShortString
{
public:
    static constexpr std::size_t kCapacity = 255;

    constexpr ShortString() = default;
    constexpr ShortString(std::string_view text) { Assign(text); }
    // A null pointer has to be caught here, because std::string_view would look for the terminator
    // through it.
    constexpr ShortString(const char* text) : ShortString(text ? std::string_view(text) : std::string_view())
    {
    }
    ShortString(const std::string& text) : ShortString(std::string_view(text)) {}

    constexpr ShortString& operator=(std::string_view text)
    {
        Assign(text);
        return *this;
    }
    // A literal or std::string converts both to std::string_view and to ShortString; these
    // overloads settle which, so that plain assignment compiles.
    // (A null pointer, which is also what "s = {}" picks, gives the empty text.)
    constexpr ShortString& operator=(const char* text)
    {
        Assign(text ? std::string_view(text) : std::string_view());
        return *this;
    }
    ShortString& operator=(const std::string& text) { return *this = std::string_view(text); }

    constexpr std::size_t size() const { return len_; }
    constexpr std::size_t length() const { return len_; }
    constexpr bool empty() const { return len_ == 0; }
    constexpr bool full() const { return len_ == kCapacity; }
    // The bytes carry no terminating zero, so pass size() along with this pointer. Writing through
    // the non-const overload changes bytes but never the length.
    constexpr const char* data() const { return buf_.data(); }
    constexpr char* data() { return buf_.data(); }
    // The index is not checked against the length: an index from size() up to 254 reaches a
    // leftover or zero byte.
    constexpr char operator[](std::size_t i) const { return buf_[i]; }
    constexpr char& operator[](std::size_t i) { return buf_[i]; }
    constexpr char front() const { return buf_[0]; }
    // Needs a non-empty text, since with length 0 the index would lie before the buffer.
    constexpr char back() const { return buf_[len_ - 1]; }
    constexpr const char* begin() const { return buf_.data(); }
    constexpr const char* end() const { return buf_.data() + len_; }

    // The view borrows this object's buffer and keeps the length it had when taken. Take a new one
    // after changing the text, and don't let it outlive the object.
    constexpr std::string_view view() const { return {buf_.data(), len_}; }
    constexpr operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }

    /// Appends as much of text as fits; the rest is dropped.
    constexpr ShortString& Append(std::string_view text)
    {
        // The room left bounds the copy: at length 250 a 10-byte text adds 5 bytes and the length
        // becomes 255, which still fits the length byte.
        const std::size_t n = std::min(text.size(), kCapacity - len_);
        std::copy_n(text.data(), n, buf_.data() + len_);
        len_ = static_cast<std::uint8_t>(len_ + n);
        return *this;
    }
    constexpr ShortString& Append(char c)
    {
        if (len_ < kCapacity)
            buf_[len_++] = c;
        return *this;
    }
    constexpr ShortString& operator+=(std::string_view text) { return Append(text); }
    constexpr ShortString& operator+=(const ShortString& text) { return Append(text.view()); }
    // Unlike construction and assignment, this takes no null pointer.
    constexpr ShortString& operator+=(const char* text) { return Append(std::string_view(text)); }
    ShortString& operator+=(const std::string& text) { return Append(std::string_view(text)); }
    constexpr ShortString& operator+=(char c) { return Append(c); }

    /// Shortens to n bytes (no effect when already shorter).
    constexpr void Truncate(std::size_t n)
    {
        len_ = static_cast<std::uint8_t>(std::min<std::size_t>(n, len_));
    }
    constexpr void clear() { len_ = 0; }
    /// Removes count bytes from pos (0-based); positions beyond the end are ignored.
    constexpr void Erase(std::size_t pos, std::size_t count = kCapacity)
    {
        if (pos >= len_)
            return;
        // The check above keeps len_ - pos positive, and the clamp lets the default count mean "to
        // the end". For "abcdef", Erase(1, 2) moves "def" down to index 1 and leaves "adef" with
        // length 4.
        count = std::min(count, len_ - pos);
        std::copy(buf_.data() + pos + count, buf_.data() + len_, buf_.data() + pos);
        len_ = static_cast<std::uint8_t>(len_ - count);
    }
    constexpr ShortString Substr(std::size_t pos, std::size_t count = kCapacity) const
    {
        // Without this test std::string_view::substr would throw for a position beyond the end;
        // here the result is empty. A count that is too large is cut by substr.
        if (pos >= len_)
            return {};
        return ShortString(view().substr(pos, count));
    }
    /// 0-based position of the first occurrence, or npos.
    constexpr std::size_t Find(std::string_view what, std::size_t from = 0) const
    {
        return view().find(what, from);
    }
    constexpr std::size_t Find(char c, std::size_t from = 0) const { return view().find(c, from); }
    static constexpr std::size_t npos = std::string_view::npos;

    // Compares through the views, since a member-by-member comparison would also see leftover
    // bytes behind the length and could call equal texts different.
    friend constexpr bool operator==(const ShortString& a, const ShortString& b)
    {
        return a.view() == b.view();
    }
    friend constexpr bool operator==(const ShortString& a, std::string_view b) { return a.view() == b; }
    friend constexpr bool operator==(const ShortString& a, const char* b)
    {
        return a.view() == std::string_view(b);
    }
    // As for assignment: std::string would convert both ways.
    friend bool operator==(const ShortString& a, const std::string& b)
    {
        return a.view() == std::string_view(b);
    }
    friend constexpr auto operator<=>(const ShortString& a, const ShortString& b)
    {
        // The order is by unsigned byte value, and a text that is a prefix of another sorts before
        // it.
        return a.view() <=> b.view();
    }

    // The left operand is taken by value, so Append works on a copy and the caller's text stays as
    // it was.
    friend constexpr ShortString operator+(ShortString a, std::string_view b) { return a.Append(b); }
    friend constexpr ShortString operator+(ShortString a, const ShortString& b) { return a.Append(b.view()); }
    friend constexpr ShortString operator+(ShortString a, const char* b)
    {
        return a.Append(std::string_view(b));
    }
    friend constexpr ShortString operator+(ShortString a, char b) { return a.Append(b); }
    friend ShortString operator+(ShortString a, const std::string& b)
    {
        return a.Append(std::string_view(b));
    }
    friend ShortString operator+(const std::string& a, const ShortString& b)
    {
        return ShortString(a).Append(b.view());
    }
    friend constexpr ShortString operator+(std::string_view a, const ShortString& b)
    {
        return ShortString(a).Append(b.view());
    }
    friend constexpr ShortString operator+(const char* a, const ShortString& b)
    {
        return ShortString(a).Append(b.view());
    }

private:
    constexpr void Assign(std::string_view text)
    {
        len_ = static_cast<std::uint8_t>(std::min(text.size(), kCapacity));
        std::copy_n(text.data(), len_, buf_.data());
    }

    std::uint8_t len_ = 0;
    // Bytes from len_ onward have no meaning: shortening leaves them in place.
    std::array<char, kCapacity> buf_{};
};
