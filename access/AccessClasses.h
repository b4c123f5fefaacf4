#pragma once
// The serialisable classes of access control, for a catalogue that the
// archive creates objects by.
class CClassCatalog;

// Registers CFilterComponent, CTimeSlice, CTimeFilter, CUser, CGroup,
// CGroupMemberDatabase, CRight, CRecipient, CIPFilter, CLocation,
// CLocationArray, CMachine, CMachineMap and the request criteria and filters
// (CRequestCriterion, CCachePurgeCriterion, CRequestFilter,
// CRequestFilterCollection), each at schema 1; and gives
// services the archive form of their rights (CService::SetRightForm).
void RegisterAccessClasses(CClassCatalog& catalog);
