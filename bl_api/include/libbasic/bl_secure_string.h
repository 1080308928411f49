// Strings for secrets (pass phrases, keys, decrypted texts): every storage
// block they give back is wiped before it is freed, and so is the string's
// own inline buffer when it is destroyed.
#ifndef LIBBASIC_BL_SECURE_STRING_H
#define LIBBASIC_BL_SECURE_STRING_H

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace bl {

// Overwrites n bytes in a way the compiler cannot remove.
void secure_clean_memory(void* s, size_t n);

template <typename T>
class secure_allocator : public std::allocator<T> {
public:
    typedef T value_type;
    template <typename U>
    struct rebind {
        typedef secure_allocator<U> other;
    };

    secure_allocator() noexcept {}
    secure_allocator(const secure_allocator& other) noexcept : std::allocator<T>(other) {}
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept {}
    ~secure_allocator() {}

    T* allocate(std::size_t n) { return std::allocator<T>::allocate(n); }
    void deallocate(T* p, std::size_t n) {
        secure_clean_memory(p, n * sizeof(T));
        std::allocator<T>::deallocate(p, n);
    }
};

template <typename T, typename U>
bool operator==(const secure_allocator<T>&, const secure_allocator<U>&) noexcept {
    return true;
}
template <typename T, typename U>
bool operator!=(const secure_allocator<T>&, const secure_allocator<U>&) noexcept {
    return false;
}

template <typename CharT>
class basic_secure_string : public std::basic_string<CharT, std::char_traits<CharT>, secure_allocator<CharT>> {
public:
    typedef std::basic_string<CharT, std::char_traits<CharT>, secure_allocator<CharT>> base_type;

    basic_secure_string() {}
    basic_secure_string(const basic_secure_string& other) : base_type(other) {}
    basic_secure_string(basic_secure_string&& other) noexcept : base_type(std::move(other)) {}
    basic_secure_string(const base_type& other) : base_type(other) {}  // NOLINT: implicit on purpose
    basic_secure_string(base_type&& other) noexcept : base_type(std::move(other)) {}  // NOLINT
    // Takes the text over and wipes it in the ordinary string it came from.
    basic_secure_string(std::basic_string<CharT>&& other) : base_type(other.data(), other.size()) {  // NOLINT
        secure_clean_memory(&other[0], (other.capacity() + 1) * sizeof(CharT));
        other.clear();
    }
    basic_secure_string(const CharT* text, const secure_allocator<CharT>& alloc = secure_allocator<CharT>())
        : base_type(text, alloc) {}
    basic_secure_string(const CharT* text, std::size_t n) : base_type(text, n) {}
    // Short texts live inside the object itself, where no deallocation
    // would reach them.
    ~basic_secure_string() { secure_clean_memory(&(*this)[0], (this->capacity() + 1) * sizeof(CharT)); }

    basic_secure_string& operator=(const basic_secure_string& other) {
        base_type::operator=(other);
        return *this;
    }
    basic_secure_string& operator=(basic_secure_string&& other) noexcept {
        base_type::operator=(std::move(other));
        return *this;
    }
    basic_secure_string& operator=(const base_type& other) {
        base_type::operator=(other);
        return *this;
    }
    basic_secure_string& operator=(const CharT* text) {
        base_type::operator=(text);
        return *this;
    }
};

typedef basic_secure_string<char> secure_string;

}  // namespace bl

#endif  // LIBBASIC_BL_SECURE_STRING_H
