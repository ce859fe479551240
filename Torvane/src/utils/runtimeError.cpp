#include "utils/runtimeError.h"

RuntimeError::~RuntimeError() = default;
