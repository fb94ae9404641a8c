#include "pelk/vum/dak/childStart/childStart.hpp"
