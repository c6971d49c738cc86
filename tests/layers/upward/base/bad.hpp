#pragma once
#include "plan/records.hpp"
