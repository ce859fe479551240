/*
 * Defines the listener interface's virtual destructor, defaulted, outside the class.
 */
#include "communication/eventListener.h"

EventListener::~EventListener() = default;
