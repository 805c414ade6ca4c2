#include "desktop/desktop.h"

namespace kelo::desktop {
std::atomic<bool> QuittingFlag{false};
std::atomic<bool> UpdateInstallingFlag{false};
std::atomic<bool> CompanionReadyFlag{false};
CompanionPosition LastCompanionPosition;
PushClicks PendingPushClicks;
}  // namespace kelo::desktop
