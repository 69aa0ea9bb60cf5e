// What the objects file's parser adds to a block before it becomes an object: what its key
// file gives, a certificate's names, and the defaults the standard gives its class.
#ifndef VESSA_MODULE_OBJECT_COMPLETION_H
#define VESSA_MODULE_OBJECT_COMPLETION_H

#include "object-block.h"

// Checks and completes the open block; false with the reason kept by the parser.
bool complete_block(objects_parser &p) noexcept;

#endif  // VESSA_MODULE_OBJECT_COMPLETION_H
