# sources of src/peec are added here
