// What an object type is in the emulated kernel: a name the object manager
// prints. Drivers only compare the pointers; platform modules that define
// object types of their own (keys, completion ports) include this.
#pragma once

struct _OBJECT_TYPE {
    const char* Name;
};
