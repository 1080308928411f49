// Small conversions shared by the agent's kernel-side helpers.
#ifndef CDP_KERNEL_INTERFACE_OZM_UTIL_H
#define CDP_KERNEL_INTERFACE_OZM_UTIL_H

#include <string>
#include <type_traits>

class OzmUtil {
public:
    // The number's decimal text, with a leading '-' for a negative value.
    template <typename T>
    static std::string OzmNumToString(T value) {
        static_assert(std::is_integral<T>::value, "a whole number");
        return std::to_string(value);
    }
};

#endif  // CDP_KERNEL_INTERFACE_OZM_UTIL_H
