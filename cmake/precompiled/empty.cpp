// Compiled only so that its target makes the precompiled header the other targets reuse.
