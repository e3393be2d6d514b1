/*
 * Holds the one shared no-rows error, built on first use.
 */
#include "platform/mysql/rows.h"

namespace tillwork::mysql {

const base::Error& ErrNoRows() {
  static const base::Error err = base::Error::Sentinel("no rows in result set");
  return err;
}

}  // namespace tillwork::mysql
