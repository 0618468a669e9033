#include "watch/NotifyFilters.h"

#include "watch/ChangePort.h"

namespace sonavire {

std::uint32_t NotifyMask(TNotifyFilters filters) {
    std::uint32_t mask = 0;
    for (int f = nfFileNameChange; f <= nfCreationDateChange; ++f) {
        if (filters.Contains(static_cast<TNotifyFilter>(f))) {
            mask |= 1u << f;
        }
    }
    if (filters.Contains(nfSecurityChange)) {
        mask |= kNotifySecurity;
    }
    return mask;
}

} // namespace sonavire
