// The NativeAmf library: decoding (and re-encoding) of AMF3 streams.
#pragma once

#include "amf/amf_value.h"
#include "amf/containers.h"
#include "amf/hash_tables.h"
#include "amf/input.h"
#include "amf/object_model.h"
#include "amf/output.h"
#include "amf/rc_obj.h"
#include "amf/references.h"
