#pragma once

#include <memory>
#include <string>

namespace corvel::bufferpool {

using Buffer = std::unique_ptr<std::string>;

// A growable byte buffer, empty; a new one when the pool holds none.
Buffer Get();
// Gives a buffer back; it is emptied first. Very large buffers are not kept.
void Put(Buffer b);

}  // namespace corvel::bufferpool
