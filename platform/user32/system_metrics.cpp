/*
 * Answers the single supported metric from the machine profile, otherwise 0.
 */
#include "platform/user32/system_metrics.h"

#include "platform/machine/machine.h"

int GetSystemMetrics(int index) {
  if (index == SM_SERVERR2)
    return static_cast<int>(glint::machine::ProfileInt("windows", "server_r2", 0));
  return 0;
}
