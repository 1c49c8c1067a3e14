/*
 * Decides whether an offered version warrants an upgrade, logging each refusal.
 */
#include "updater/update_check.hpp"

#include "device/console.hpp"

namespace velto {

bool checkAndUpdate(const SemVer& current, const SemVer& offered) {
  // The offered version goes first, so a positive order means an upgrade: 1.2.0 offered over 1.1.0
  // returns true.
  const int order = compareSemVer(offered, current);
  if (order > 0) return true;
  if (order < 0) {
    logPrintf(1, "WARN The current version is higher than the suggested update version.({}->{})\n",
              toString(current), toString(offered));
  } else {
    logPrintf(1, "INFO No upgrade required : Current Version {}\n", toString(offered));
  }
  return false;
}

}  // namespace velto
