import { useEffect } from "react";
import { useSteadyState } from "../state/useSteadyState";
import { pageStorage, swrScopeOf, swrSubscribe, type SwrScope } from "./cache";

function same(a: SwrScope | undefined, b: SwrScope | undefined) {
  return a?.userId === b?.userId && a?.orgId === b?.orgId;
}

// The signed-in user's cache scope, read again on every cache signal so that an organisation
// change shows at once.
export function useSwrScope(userId: string | null | undefined): SwrScope | undefined {
  const [scope, setScope] = useSteadyState(() => swrScopeOf(pageStorage(), userId), same);
  useEffect(() => {
    const read = () => setScope(swrScopeOf(pageStorage(), userId));
    read();
    return swrSubscribe(read);
  }, [userId, setScope]);
  return scope;
}
