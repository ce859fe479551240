#pragma once

#include <memory>
#include <string>
#include <vector>

class Service;

// The one table from type code (serviceTypeFromName) to service class. Null
// for a code outside the table or whose class is not part of this build; the
// service manager then treats the element like an unknown type word.
std::shared_ptr<Service> createService(int type, int id, const std::string& customName,
                                       const std::vector<int>& cameras, int zIndex);
