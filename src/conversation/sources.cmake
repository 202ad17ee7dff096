# sources of src/conversation are added here
