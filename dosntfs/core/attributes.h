// Finding attributes of the loaded record, also through $ATTRIBUTE_LIST
// into extension records.
#ifndef KARVODOS_CORE_ATTRIBUTES_H
#define KARVODOS_CORE_ATTRIBUTES_H

#include "mft.h"

namespace kd {

// The occurrence-th (from 0) attribute of the type. A name of null means the
// unnamed attribute: the unnamed $DATA is the file's data, never one of its
// named streams. The names compare by the low byte of each character.
// With an attribute list the answer may lie in an extension record, which is
// then the loaded record; callers reload the base record when they need it.
const AttributeNode* FindAttribute(uint32_t type, const char* name, uint32_t occurrence,
                                   VolumeRecord* volume);
// The extent of the attribute whose VCN range holds the VCN.
const AttributeNode* FindAttributeAt(uint32_t type, const char* name, uint64_t vcn,
                                     VolumeRecord* volume);

bool AttributeNameIs(const uint8_t* name, uint8_t length, const char* wanted);

}  // namespace kd

#endif
