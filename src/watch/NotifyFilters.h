// The change kinds a folder watcher asks to be told of, as a set, and the operating system's
// notify-filter mask of a set.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace sonavire {

enum TNotifyFilter {
    nfFileNameChange,
    nfDirNameChange,
    nfAttributeChange,
    nfSizeChange,
    nfWriteChange,
    nfAccessChange,
    nfCreationDateChange,
    nfSecurityChange,
};

// A set of TNotifyFilter: bit i stands for the value with ordinal i.
class TNotifyFilters {
public:
    constexpr TNotifyFilters() = default;
    constexpr TNotifyFilters(std::initializer_list<TNotifyFilter> filters) {
        for (TNotifyFilter f : filters) {
            bits_ = static_cast<std::uint8_t>(bits_ | (1u << f));
        }
    }
    constexpr bool Contains(TNotifyFilter f) const { return (bits_ & (1u << f)) != 0; }
    constexpr std::uint8_t Bits() const { return bits_; }
    friend constexpr bool operator==(TNotifyFilters, TNotifyFilters) = default;

private:
    std::uint8_t bits_ = 0;
};

// The operating system's notify-filter mask of a set: ordinals 0..6 are bits 0..6, and
// nfSecurityChange is 0x100.
std::uint32_t NotifyMask(TNotifyFilters filters);

} // namespace sonavire
