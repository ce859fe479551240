/*
 * Gives the polymorphic base UserData its virtual destructor's single out-of-line definition.
 */
#include "communication/userData.h"

UserData::~UserData() = default;
