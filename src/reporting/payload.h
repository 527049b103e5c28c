// Assembly of the event payload from a property map.
#ifndef VELMORA_PAYLOAD_H
#define VELMORA_PAYLOAD_H

#include <map>
#include <string>

namespace velmora_detail {

// Builds the payload: every standard field in table order under its wire code
// (empty when absent), then every custom property in ascending name order
// under its name, prefixed by "a_" unless it already starts with "a_", "d_",
// "m_" or "ea_"; fields are key=value joined by '&', copied verbatim.  Standard fields are removed from
// `properties` as they are reached; custom properties stay.
//
// Returns false, leaving `payload` unspecified, when a required field has no
// value; the map then keeps an empty entry under that field's name and has
// lost the standard fields that come before it.
bool build_payload(std::map<std::string, std::string>& properties, std::string& payload);

}  // namespace velmora_detail

#endif
