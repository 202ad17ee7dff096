# sources of src/routines are added here
