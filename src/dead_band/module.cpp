// The module's only export.
#include "dead_band/module_state.h"

PyMODINIT_FUNC PyInit_dead_band(void)
{
    return PyModuleDef_Init(&dead_band::module_definition);
}
