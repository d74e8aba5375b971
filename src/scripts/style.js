// placeholder
